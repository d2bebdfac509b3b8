// Writers of inventory items, MCP summaries and shadowing entries.

#include "zv_discovery/inventory_item.h"

namespace zv_discovery {
namespace {

// Turns inventory items, MCP summaries and shadowing entries into JSON objects. Each writer adds
// its required members first and then tests the optional ones, so a missing member means absent,
// empty or false. An item calls to_word for its format issues and McpSummary::serialize for its
// nested summary, and string lists pass through one helper that keeps their order and duplicates.
json::Value strings(const std::vector<std::string>& list) {
  return json::Array(list.begin(), list.end());
}

}  // namespace

std::string_view to_word(FormatIssue issue) {
  switch (issue) {
    case FormatIssue::FrontmatterMissing: return "frontmatter_missing";
    case FormatIssue::MissingName: return "missing_name";
    case FormatIssue::MissingDescription: return "missing_description";
    case FormatIssue::NameInvalid: return "name_invalid";
    case FormatIssue::NameMismatch: return "name_mismatch";
    case FormatIssue::DescriptionTooLong: return "description_too_long";
  }
  // Reached only by a value that matches no enumerator, since the switch has no default; such a
  // value still yields a valid word.
  return "frontmatter_missing";
}

json::Value McpSummary::serialize() const {
  json::Object o;
  o.push_back("transport", transport);
  if (command) o.push_back("command", *command);
  // Tests presence, not the number: an empty argument list is written as 0, while an absent one
  // leaves the member out.
  if (args_count) o.push_back("args_count", *args_count);
  if (url) o.push_back("url", *url);
  if (env_keys) o.push_back("env_keys", strings(*env_keys));
  if (header_keys) o.push_back("header_keys", strings(*header_keys));
  return o;
}

json::Value InventoryItem::serialize() const {
  json::Object o;
  // The key is flattened into the item's own members, not nested as ItemKey::serialize would give
  // it.
  o.push_back("family", key.family);
  o.push_back("kind", key.kind);
  o.push_back("scope", key.scope);
  o.push_back("name", key.name);
  o.push_back("source_root", source_root);
  o.push_back("digest", digest);
  if (real_digest) o.push_back("real_digest", *real_digest);
  if (description) o.push_back("description", *description);
  if (version) o.push_back("version", *version);
  if (!format_issues.empty()) {
    json::Array words;
    words.reserve(format_issues.size());
    for (FormatIssue f : format_issues) words.push_back(std::string(to_word(f)));
    o.push_back("format_issues", std::move(words));
  }
  if (mcp_summary) o.push_back("mcp_summary", mcp_summary->serialize());
  // Independent of the names below: the flag can be written without a list, and a list without the
  // flag.
  if (has_hooks) o.push_back("has_hooks", true);
  if (!hooks.empty()) o.push_back("hooks", strings(hooks));
  if (has_plaintext_secret) o.push_back("has_plaintext_secret", true);
  if (!components.empty()) o.push_back("components", strings(components));
  return o;
}

json::Value InventoryItem::list_to_value(const std::vector<InventoryItem>& list) {
  return json::list_of(list);
}

json::Value Shadow::serialize() const {
  json::Object o;
  o.reserve(3);
  o.push_back("family", family);
  o.push_back("source_root", source_root);
  // Written even when empty, unlike the lists of an item.
  o.push_back("harnesses", strings(harnesses));
  return o;
}

json::Value Shadow::list_to_value(const std::vector<Shadow>& list) {
  return json::list_of(list);
}

}  // namespace zv_discovery
