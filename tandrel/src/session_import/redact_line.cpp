// Transcript line redaction and URL user-info removal.

#include "session_import/redact_line.h"

#include "json/parse.h"
#include "session_import/code_points.h"
#include "json/write.h"
#include "unicode/text.h"

namespace session_import {

namespace {

// Redacts one transcript line and counts what was hidden. redact_line runs the redactor first,
// over the parsed value or, when the line is not JSON, over the plain text, and then removes URL
// user-info from the result. Hits add the markers gained, found by comparing before and after, to
// the user-info parts removed. The tree walkers descend arrays and objects recursively and act on
// strings.
bool ends_authority(char32_t c) {
  switch (c) {
    case '/': case '?': case '#': case '"': case '\'': case '<': case '>': case '`':
      return true;
    default:
      return unicode::is_white_space(c);
  }
}

std::uint64_t saturating_minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

std::uint64_t count_marks(std::string_view text) {
  std::uint64_t n = 0;
  for (std::size_t at = text.find(zv_redact::MARK); at != std::string_view::npos;
       at = text.find(zv_redact::MARK, at + zv_redact::MARK.size())) {
    ++n;
  }
  return n;
}

std::pair<std::string, std::uint64_t> strip_url_userinfo(std::string_view text) {
  // Without both pieces there is nothing to drop, so the scan is skipped.
  if (text.find("://") == std::string_view::npos || text.find('@') == std::string_view::npos) {
    return {std::string(text), 0};
  }
  std::string out;
  out.reserve(text.size());
  std::uint64_t removed = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = text.find("://", pos);
    if (at == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    const std::size_t start = at + 3;
    out.append(text.substr(pos, start - pos));
    std::size_t end = start;
    while (end < text.size()) {
      auto [cp, len] = code_point_at(text, end);
      if (ends_authority(cp)) break;
      end += len;
    }
    const std::size_t last_at = text.substr(start, end - start).rfind('@');
    if (last_at != std::string_view::npos) {
      ++removed;
      pos = start + last_at + 1;
    } else {
      // Resumes just after the "://", not at the end of the authority, so the scanned text is
      // copied out by the next round.
      pos = start;
    }
  }
  return {std::move(out), removed};
}

std::uint64_t added_marks(const json::Value& read, const json::Value& copy) {
  if (read.is_string() && copy.is_string()) {
    // Redaction can swallow a marker already present: 2 before and 1 after count as 0 rather than
    // wrapping round.
    return saturating_minus(count_marks(copy.as_string()), count_marks(read.as_string()));
  }
  if (read.is_array() && copy.is_array()) {
    const auto& a = read.as_array();
    const auto& b = copy.as_array();
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) n += added_marks(a[i], b[i]);
    return n;
  }
  if (read.is_object() && copy.is_object()) {
    std::uint64_t n = 0;
    const json::Object& b = copy.as_object();
    for (const auto& [name, value] : read.as_object()) {
      // Members are paired by name, so their order does not matter, and one absent from the copy
      // adds nothing.
      if (const json::Value* other = b.find(name)) n += added_marks(value, *other);
    }
    return n;
  }
  return 0;
}

std::uint64_t strip_userinfo_leaves(json::Value& value) {
  switch (value.kind()) {
    case json::Kind::String: {
      auto [out, removed] = strip_url_userinfo(value.as_string());
      if (removed > 0) value.as_string() = std::move(out);
      return removed;
    }
    case json::Kind::Array: {
      std::uint64_t n = 0;
      for (json::Value& e : value.as_array()) n += strip_userinfo_leaves(e);
      return n;
    }
    case json::Kind::Object: {
      std::uint64_t n = 0;
      for (auto& member : value.as_object()) n += strip_userinfo_leaves(member.second);
      return n;
    }
    default:
      return 0;
  }
}

RedactedLine redact_line(std::string_view line, const zv_redact::Redactor& redactor) {
  if (auto value = json::parse(line)) {
    json::Value copy = redactor.redact_value(*value);
    std::uint64_t hits = added_marks(*value, copy);
    // Runs after added_marks because it edits copy in place; the marker count thus reflects the
    // redactor's work alone.
    hits += strip_userinfo_leaves(copy);
    // Whether anything was masked is decided by comparing, not by the count: a secret that sat
    // beside a marker the line already held is masked without adding one.
    if (copy == *value) return {std::string(line), hits};
    return {json::to_string(copy), hits};
  }
  std::string redacted = redactor.redact_str(line);
  std::uint64_t hits = saturating_minus(count_marks(redacted), count_marks(line));
  auto [out, removed] = strip_url_userinfo(redacted);
  return {std::move(out), hits + removed};
}

}  // namespace session_import
