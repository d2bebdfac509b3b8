// Redaction of one transcript line: JSON lines value by value (an untouched line stays byte for
// byte), other lines as text; URL user-info removed; every added marker counted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "json/value.h"
#include "zv_redact/redactor.h"

namespace session_import {

struct RedactedLine {
  std::string text;  // without a line feed
  std::uint64_t hits = 0;
};

RedactedLine redact_line(std::string_view line, const zv_redact::Redactor& redactor);

// Drops "user:password@" after every "://"; returns the text and the number of parts dropped.
std::pair<std::string, std::uint64_t> strip_url_userinfo(std::string_view text);

// Markers the copy holds beyond those the value held, pairing strings by position and name.
std::uint64_t added_marks(const json::Value& read, const json::Value& copy);

// strip_url_userinfo on every string value (never on member names); the parts dropped.
std::uint64_t strip_userinfo_leaves(json::Value& value);

// Non-overlapping occurrences of the redaction marker.
std::uint64_t count_marks(std::string_view text);

}  // namespace session_import
