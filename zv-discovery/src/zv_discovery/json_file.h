// Small readers shared by the scan and the parsers: type checks that follow links and never
// fail, a whole file, a JSON file that counts as absent when it does not read, a JSON Pointer
// lookup and its reference-token escaping.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace zv_discovery {

// Following symbolic links; false when the status cannot be read.
bool is_dir(const std::filesystem::path& p);
bool is_file(const std::filesystem::path& p);

std::optional<std::string> read_file(const std::filesystem::path& path);
// Missing, unreadable, not UTF-8 or not JSON: nothing.
std::optional<json::Value> read_json_file(const std::filesystem::path& path);
// RFC 6901; the empty pointer is the whole document.
const json::Value* pointer_lookup(const json::Value& doc, std::string_view pointer);
// "~" becomes "~0", then "/" becomes "~1".
std::string escape_token(std::string_view name);

}  // namespace zv_discovery
