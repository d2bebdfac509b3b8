// Small readers shared by the scan and the parsers: type checks that follow links and never
// fail, a whole file, a JSON file that counts as absent when it does not read, a JSON Pointer
// lookup and its reference-token escaping.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace zv_discovery {

// Following symbolic links; false when the status cannot be read.
bool is_dir(const std::filesystem::path& p);
bool is_file(const std::filesystem::path& p);

// What a scan reads of one file at most: a larger file counts as one that cannot be read. A
// project's files are the session's to write, so its configurations get a tighter bound than
// the user's own (a large ~/.claude.json is common).
inline constexpr std::size_t kSkillFileBytes = std::size_t{1} << 20;
inline constexpr std::size_t kProjectConfigBytes = std::size_t{4} << 20;
inline constexpr std::size_t kUserConfigBytes = std::size_t{64} << 20;
inline std::size_t config_bytes(const std::optional<std::filesystem::path>& within) {
  return within ? kProjectConfigBytes : kUserConfigBytes;
}

// The bytes of a regular file of at most `limit` bytes, opened once (a final link followed,
// a FIFO or device neither waited on nor read). With `within`, only a file that the opened
// descriptor shows to lie in that folder: a link that leads out of a project lends nothing.
std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t limit,
                                     const std::optional<std::filesystem::path>& within = std::nullopt);
// Missing, unreadable, too large, outside `within`, not UTF-8 or not JSON: nothing. The bound
// is kProjectConfigBytes with `within`, else kUserConfigBytes.
std::optional<json::Value> read_json_file(const std::filesystem::path& path,
                                          const std::optional<std::filesystem::path>& within = std::nullopt);
// RFC 6901; the empty pointer is the whole document.
const json::Value* pointer_lookup(const json::Value& doc, std::string_view pointer);
// "~" becomes "~0", then "/" becomes "~1".
std::string escape_token(std::string_view name);

}  // namespace zv_discovery
