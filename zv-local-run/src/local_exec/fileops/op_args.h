// Reading an operation's required arguments strictly (json/members.h reads the optional ones),
// and the texts of paths and I/O error kinds, shared by the file operations.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "json/value.h"
#include "local_exec/exec/capture.h"
#include "local_exec/exec/op_error.h"

namespace exec {

// A required text: "protocol" "缺少 {key}" when missing or not a string.
std::expected<std::string, local_exec::OpError> arg_required(const json::Value& args, std::string_view key);

// The short English name of an I/O error's kind ("entity not found", "permission denied", ...).
std::string io_kind(const std::error_code& ec);

// Calls `f` with each line of the text, split at "\n" with a "\r" before it dropped; a final
// line feed ends the last line (no empty line follows it).
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!f(line)) return;
  }
}

// The failure of an operation as a value to return.
inline std::unexpected<local_exec::OpError> op_fail(std::string code, std::string message) {
  return std::unexpected(local_exec::OpError{std::move(code), std::move(message)});
}

// The path as UTF-8 text (bytes that are not UTF-8 shown as U+FFFD).
std::string path_text(const std::filesystem::path& p);

}  // namespace exec
