// Turning git's log and diff text into the items of commit replies, attributing commits to
// coding agents, and hiding credential-like paths. Pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/value.h"

namespace commits {

struct ParsedLog {
  std::string head;
  json::Array items;
};

ParsedLog parse_log(std::string_view text, bool truncated, const std::optional<std::string>& agent_email);
json::Value parse_detail(const std::string& sha, std::string_view name_status, std::string_view numstat);
std::string diff_text(std::string_view bytes, bool truncated);
std::string clip_chars(std::string_view text, std::size_t n);
bool sensitive_path(std::string_view path);

// 40 or 64 hexadecimal digits.
bool is_commit_id(std::string_view s);

}  // namespace commits
