// Image reads: small images sent as they are, large ones decoded under limits, shrunk to 2,000
// pixels on the longer side and re-encoded, as base64 chunks on "image".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "local_exec/exec/op_error.h"
#include "local_exec/exec/capture.h"
#include "local_exec/fileops/image_decode.h"
#include "posix/regular_file.h"

namespace read_image {

// The format by the first bytes of a file already opened and checked (posix::open_regular or
// the roots' own open), read from its start; nothing for other or unreadable files.
std::optional<Format> sniff_file(const posix::RegularFile& file);
std::optional<Format> sniff(std::string_view head);

// Reads the image through the same descriptor, from its start, within the file bound.
std::expected<json::Value, local_exec::OpError> read_image(const posix::RegularFile& file, Format format,
                                                           const std::optional<local_exec::OutputSink>& sink,
                                                           const Halt& halt = {});
json::Value emit(const PreparedImage& image, const std::optional<local_exec::OutputSink>& sink);

}  // namespace read_image
