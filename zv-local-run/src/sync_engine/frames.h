// The helper's side of the file channel's wire format: the hello, the answer to a change, a
// manifest entry, binary data frames and the ping's answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "filter_rules/filter_hello.h"
#include "json/value.h"

namespace sync_engine {

inline constexpr std::uint32_t kMaxHeaderBytes = 65'536;

std::string hello_frame(std::string_view device_id, std::string_view sync_folder_id,
                        const filter_rules::FilterHello& filter, std::span<const std::string> user_excludes,
                        bool initial_upload, const std::optional<std::string>& cursor);

// 4-byte big-endian header length, {"id":I,"offset":N}, then the content.
std::string encode_chunk(std::string_view id, std::uint64_t offset, std::string_view content);
// Replaces what `frame` held with the part before the content, keeping its memory: the content
// can be read straight in behind it, and one buffer can serve every chunk of a push.
void chunk_prefix(std::string& frame, std::string_view id, std::uint64_t offset);

struct Chunk {
  std::string id;
  std::uint64_t offset = 0;
  std::string_view content;  // a view into the frame
};
// "short data frame", "bad data frame header length", "bad data frame header", "data frame
// without id" or "data frame without offset".
std::expected<Chunk, std::string> decode_chunk(std::string_view frame);

// The answer to a change: {"type":"ack","id"} without `code`, else {"type":"reject","id","code"}
// and "current_sha256" when `current` is set.
json::Value answer_frame(std::string_view id, const std::optional<std::string>& code,
                         const std::optional<std::string>& current);

// One entry of a page of the runner's manifest; nothing for an entry without a text "path".
struct ManifestEntry {
  std::string path;
  std::string kind;    // "file" when absent
  std::string digest;  // kDirMarker for a directory, else "sha256" (empty when absent)
  std::uint64_t size = 0;
  std::optional<std::uint32_t> mode;  // as mode_value reads "mode"
};
std::optional<ManifestEntry> manifest_entry(const json::Value& entry);

// One data frame of a file: its prefix in `frame` (its memory kept), then up to `want` bytes
// of `fd` from `at`, read straight in behind it. Answers the bytes read, fewer at the end.
std::expected<std::size_t, std::error_code> read_chunk(int fd, std::string& frame, std::string_view id,
                                                       std::uint64_t at, std::size_t want);

// The answer to the runner's "ping": {"type":"pong","t": the ping's "t", or null}.
json::Value pong_for(const json::Value& ping);

// Whether a text can be sent as a handshake header's value: visible characters, space, tab and
// bytes from 0x80 on.
bool valid_header_value(std::string_view value);

}  // namespace sync_engine
