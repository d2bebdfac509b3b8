// Reading an operation's arguments strictly, and the character cap with its truncation note,
// shared by the file operations.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "json/value.h"
#include "local_exec/op_error.h"

namespace exec {

// A required text: "protocol" "缺少 {key}" when missing or not a string.
std::expected<std::string, local_exec::OpError> arg_required(const json::Value& args, std::string_view key);
// An optional text: its default when missing or not a string.
std::string arg_text(const json::Value& args, std::string_view key, std::string_view dflt);
bool arg_flag(const json::Value& args, std::string_view key);
// A non-negative JSON integer, else the default.
std::uint64_t arg_count(const json::Value& args, std::string_view key, std::uint64_t dflt);

// The text cut to `max_chars` characters, with "\n…（已截断，共 {} 字符）" when cut, and whether it was.
std::pair<std::string, bool> clip(std::string text, std::uint64_t max_chars);
// The truncation note for a full count of characters.
std::string truncation_note(std::uint64_t total_chars);
// Characters (code points) of valid UTF-8.
std::uint64_t char_count(std::string_view text);

// The path as UTF-8 text (bytes that are not UTF-8 shown as U+FFFD).
std::string path_text(const std::filesystem::path& p);

}  // namespace exec
