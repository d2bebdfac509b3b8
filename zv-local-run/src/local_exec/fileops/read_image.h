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

namespace read_image {

enum class Format { Png, Jpeg, Gif, Webp };

std::string_view mime_type(Format f);

struct ImageLimits {
  std::uint64_t inline_max = 5'242'880;
  std::uint64_t output_max = 5'242'880;
  std::uint64_t decode_max_alloc = 536'870'912;
  std::uint32_t max_edge = 2'000;
  std::uint32_t max_dimension = 20'000;
};

struct PreparedImage {
  std::string bytes;
  std::string mime_type;
  std::uint64_t original_size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool resized = false;
};

// The format by the file's first bytes; nothing for other or unreadable files.
std::optional<Format> sniff_file(const std::filesystem::path& path);
std::optional<Format> sniff(std::string_view head);

std::expected<json::Value, local_exec::OpError> read_image(const std::filesystem::path& path, Format format,
                                                           const std::optional<local_exec::OutputSink>& sink);
std::expected<PreparedImage, local_exec::OpError> prepare(std::string bytes, Format format,
                                                          const ImageLimits& limits);
json::Value emit(const PreparedImage& image, const std::optional<local_exec::OutputSink>& sink);

}  // namespace read_image
