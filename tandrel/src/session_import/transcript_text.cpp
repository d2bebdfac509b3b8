// Text operations on transcript message content.

#include "session_import/transcript_text.h"

#include "json/members.h"
#include "unicode/text.h"

namespace session_import {

namespace {

// The string under `key` of an object element, or null.
std::vector<std::string_view> typed_texts(const json::Array& items, std::string_view type) {
  std::vector<std::string_view> out;
  for (const json::Value& item : items) {
    const std::string* t = json::string_member(item, "type");
    const std::string* text = json::string_member(item, "text");
    // The views point into the strings held by items, so they must not outlive it.
    if (t && text && *t == type) out.emplace_back(*text);
  }
  return out;
}

bool blank(std::string_view s) { return unicode::trim(s).empty(); }

}  // namespace

std::vector<std::string> block_texts(const std::vector<BlockLite>& blocks) {
  std::vector<std::string> out;
  for (const BlockLite& b : blocks) {
    if (b.type && *b.type == "text" && b.text) out.push_back(*b.text);
  }
  return out;
}

std::vector<std::string_view> output_texts(const json::Array& items) {
  return typed_texts(items, "output_text");
}

std::vector<std::string_view> text_blocks(const json::Array& items) { return typed_texts(items, "text"); }

std::vector<std::string_view> texts(const json::Array& items) {
  std::vector<std::string_view> out;
  for (const json::Value& item : items) {
    if (const std::string* text = json::string_member(item, "text")) out.emplace_back(*text);
  }
  return out;
}

std::vector<std::string_view> input_texts(const json::Array& items) {
  std::vector<std::string_view> out;
  for (std::string_view text : typed_texts(items, "input_text")) {
    std::string_view t = unicode::trim(text);
    // Judged item by item, so one injected item is skipped and its neighbours stay; trimming first
    // lets markup behind leading spaces be recognised.
    if (t.empty() || t.starts_with("<") || t.starts_with("# AGENTS.md instructions")) continue;
    out.push_back(t);
  }
  return out;
}

std::string join(const std::vector<std::string_view>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Three parts get two separators; no parts give an empty string.
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::optional<std::string> user_text(const ContentLite& content) {
  std::string joined;
  if (const auto* s = std::get_if<std::string>(&content.value)) {
    joined = *s;
  } else {
    auto parts = block_texts(std::get<std::vector<BlockLite>>(content.value));
    // join takes views into parts, which is therefore kept in a named variable until the text is
    // built.
    joined = join(std::vector<std::string_view>(parts.begin(), parts.end()), " ");
  }
  std::string_view t = unicode::trim(joined);
  // Tested on the joined text, so only its beginning decides: blocks "hi" and "<b" give "hi <b",
  // but in the reverse order the whole message is dropped.
  if (t.empty() || t.starts_with("<") || t.starts_with("Caveat:")) return std::nullopt;
  return std::string(t);
}

namespace codex {

std::optional<std::string> user_text(const json::Value& content) {
  const json::Array* items = content.if_array();
  if (!items) return std::nullopt;
  auto parts = input_texts(*items);
  // Empty when every item was filtered out; the kept ones are never blank, so the joined text
  // needs no further test.
  if (parts.empty()) return std::nullopt;
  return join(parts, "\n\n");
}

std::optional<std::string> agent_text(const json::Value& content) {
  const json::Array* items = content.if_array();
  if (!items) return std::nullopt;
  std::string joined = join(output_texts(*items), "\n\n");
  // Tests the joined text because two empty parts still yield two line feeds, which blank trims to
  // nothing. Text that passes is returned untrimmed, unlike the user's.
  if (blank(joined)) return std::nullopt;
  return joined;
}

}  // namespace codex

}  // namespace session_import
