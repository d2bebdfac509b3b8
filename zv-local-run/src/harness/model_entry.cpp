// Reading model entries and making Claude Code labels.

#include "harness/model_entry.h"

#include <utf8proc.h>

#include <algorithm>

#include "json/members.h"
#include "unicode/text.h"

namespace models {

namespace {

using harness::HarnessModel;

bool has_digit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Counts code points, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are passed
// over, so "é" takes two bytes and counts as one.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Each code point through `map` (a simple Unicode case mapping).
std::string map_chars(std::string_view s, utf8proc_int32_t (*map)(utf8proc_int32_t), bool first_only) {
  std::string out;
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  bool first = true;
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // Bytes that are not valid UTF-8 give no length to advance by, so the rest of the text is
    // copied as it is and the loop ends.
    if (n <= 0) {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(left));
      break;
    }
    // With `first_only` just the first code point is mapped and the others are copied byte for
    // byte: "opus" through toupper becomes "Opus".
    if (first || !first_only) {
      utf8proc_uint8_t buf[4];
      utf8proc_ssize_t w = utf8proc_encode_char(map(cp), buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(w));
    } else {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    }
    first = false;
    p += n;
    left -= n;
  }
  return out;
}

// Drops repeats and keeps the order in which the agent first named the values.
void push_unique(std::vector<std::string>& list, std::string s) {
  if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(std::move(s));
}

// Takes the name that follows "currently ": "Recommended (currently Opus 4.5)" leaves "Opus 4.5)",
// is cut at the bracket and gives "Opus 4.5".
std::optional<std::string> label_from_currently(std::string_view d) {
  constexpr std::string_view kKey = "currently ";
  auto at = d.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = d.substr(at + kKey.size());
  std::size_t end = rest.size();
  // The nearest stop wins. A stop that does not occur yields npos, the largest value, so min
  // leaves `end` where it was.
  for (std::string_view stop : {")", ",", "\u00B7"}) end = std::min(end, rest.find(stop));
  std::string_view picked = unicode::trim(rest.substr(0, end));
  if (!has_digit(picked)) return std::nullopt;
  return std::string(picked);
}

// Takes the text before the first " · " when it extends the display name: "Opus 4.5 · For hard
// work" with the name "Opus" gives "Opus 4.5". Without a separator the whole description is the
// candidate.
std::optional<std::string> label_from_segment(std::string_view d, const std::optional<std::string>& display) {
  auto sep = d.find(" \u00B7 ");
  std::string_view segment = unicode::trim(d.substr(0, sep));
  if (!display) return std::nullopt;
  std::string_view name = unicode::trim(*display);
  // A segment no longer than the name adds nothing to it, and an empty name would match every
  // segment as a prefix.
  if (name.empty() || name.size() >= segment.size()) return std::nullopt;
  std::string lower_segment = map_chars(segment, utf8proc_tolower, false);
  std::string lower_name = map_chars(name, utf8proc_tolower, false);
  if (!lower_segment.starts_with(lower_name)) return std::nullopt;
  // A label needs a version digit. The limit of 40 code points keeps a whole sentence that happens
  // to begin with the model's name from becoming a label.
  if (!has_digit(segment) || char_count(segment) > 40) return std::nullopt;
  return std::string(segment);
}

// Builds a label from a model id: "claude-opus-4-5-12345678" gives the word "Opus" and the numbers
// 4 and 5, joined as "Opus 4.5".
std::optional<std::string> label_from_resolved(std::string_view r) {
  constexpr std::string_view kPrefix = "claude-";
  if (r.size() < 7 || !r.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = r.substr(kPrefix.size());
  std::vector<std::string> words;
  std::vector<std::string> numbers;
  for (;;) {
    auto dash = rest.find('-');
    std::string_view part = rest.substr(0, dash);
    bool digits = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      // A digit run of three or more is dropped, and it does not count as a word either.
      if (part.size() <= 2) numbers.emplace_back(part);
    } else if (numbers.empty()) {
      words.push_back(map_chars(part, utf8proc_toupper, true));
    }
    // The last part has no dash after it; going on would compute npos + 1, which wraps to 0, and
    // read the same part forever.
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  // An id with its numbers first, such as "claude-3-5-sonnet", collects no words and gets no
  // label.
  if (words.empty() || numbers.empty()) return std::nullopt;
  std::string label;
  for (std::size_t i = 0; i < words.size(); ++i) label += (i ? " " : "") + words[i];
  label += ' ';
  for (std::size_t i = 0; i < numbers.size(); ++i) label += (i ? "." : "") + numbers[i];
  return label;
}

}  // namespace

std::optional<std::string> text_member(const json::Value& object, std::string_view key) {
  const std::string* s = json::string_member(object, key);
  if (!s) return std::nullopt;
  std::string_view t = unicode::trim(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<HarnessModel> codex_entry(const json::Value& entry) {
  HarnessModel m;
  auto id = text_member(entry, "id");
  if (!id) id = text_member(entry, "model");
  if (!id) return std::nullopt;
  m.id = std::move(*id);
  if (const json::Value* efforts = entry.find("supportedReasoningEfforts"); efforts && efforts->is_array()) {
    std::vector<std::string> list;
    for (const auto& e : efforts->as_array()) {
      if (auto effort = text_member(e, "reasoningEffort")) push_unique(list, std::move(*effort));
    }
    // Set even when the list came out empty: an empty list says that there are no efforts to
    // choose, an unset one that the agent gave no list.
    m.supported_efforts = std::move(list);
  }
  if (m.supported_efforts) {
    auto def = text_member(entry, "defaultReasoningEffort");
    // A default is kept only if it is among the listed efforts, so `default_effort` always names
    // an element of `supported_efforts`.
    if (def && std::find(m.supported_efforts->begin(), m.supported_efforts->end(), *def) != m.supported_efforts->end()) {
      m.default_effort = std::move(def);
    }
  }
  m.display_name = text_member(entry, "displayName");
  m.description = text_member(entry, "description");
  if (const json::Value* d = entry.find("isDefault"); d && d->is_bool()) m.is_default = d->as_bool();
  return m;
}

std::optional<HarnessModel> claude_entry(const json::Value& entry) {
  HarnessModel m;
  auto id = text_member(entry, "value");
  if (!id) return std::nullopt;
  m.id = std::move(*id);
  if (m.id == "default") m.is_default = true;
  m.display_name = text_member(entry, "displayName");
  m.description = text_member(entry, "description");
  m.resolved = text_member(entry, "resolvedModel");
  m.label = claude_label(m.display_name, m.description, m.resolved);
  const json::Value* supports = entry.find("supportsEffort");
  // An explicit false outweighs any "supportedEffortLevels" and is stored as an empty list. A
  // missing or non-boolean value falls through to the levels.
  if (supports && supports->is_bool() && !supports->as_bool()) {
    m.supported_efforts = std::vector<std::string>{};
  } else if (const json::Value* levels = entry.find("supportedEffortLevels"); levels && levels->is_array()) {
    std::vector<std::string> list;
    for (const auto& l : levels->as_array()) {
      // The levels are plain strings here, whereas Codex wraps each effort in an object.
      const std::string* s = l.if_string();
      if (!s) continue;
      std::string_view t = unicode::trim(*s);
      if (!t.empty()) push_unique(list, std::string(t));
    }
    m.supported_efforts = std::move(list);
  }
  return m;
}

// The sources are tried in a fixed order and the first label wins: the "currently" wording, the
// description's first segment, then the resolved id, which is consulted only if the description
// gave nothing.
std::optional<std::string> claude_label(const std::optional<std::string>& display_name,
                                        const std::optional<std::string>& description,
                                        const std::optional<std::string>& resolved) {
  if (description) {
    if (auto l = label_from_currently(*description)) return l;
    if (auto l = label_from_segment(*description, display_name)) return l;
  }
  if (resolved) return label_from_resolved(*resolved);
  return std::nullopt;
}

}  // namespace models
