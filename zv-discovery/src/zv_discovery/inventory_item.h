// One inventory item as reported to the server, with its MCP summary (a server's configuration
// described without any value) and its format issues; and the shadowing entries of scan rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zv_discovery/item_key.h"
#include "json/value.h"

namespace zv_discovery {

enum class FormatIssue : std::uint8_t {
  FrontmatterMissing,
  MissingName,
  MissingDescription,
  NameInvalid,
  NameMismatch,
  DescriptionTooLong,
};

std::string_view to_word(FormatIssue issue);

struct McpSummary {
  std::string transport;
  std::optional<std::string> command;
  std::optional<std::uint64_t> args_count;
  std::optional<std::string> url;
  // Names only, never values; a present list is written even when empty.
  std::optional<std::vector<std::string>> env_keys;
  std::optional<std::vector<std::string>> header_keys;

  json::Value serialize() const;

  friend bool operator==(const McpSummary&, const McpSummary&) = default;
};

struct InventoryItem {
  ItemKey key;
  std::string source_root;
  std::string digest;
  std::optional<std::string> real_digest;
  std::optional<std::string> description;
  std::optional<std::string> version;
  std::vector<FormatIssue> format_issues;
  std::optional<McpSummary> mcp_summary;
  bool has_hooks = false;
  std::vector<std::string> hooks;
  bool has_plaintext_secret = false;
  std::vector<std::string> components;

  // Six keys at least; absent options, empty lists and false flags are left out.
  json::Value serialize() const;
  static json::Value list_to_value(const std::vector<InventoryItem>& list);

  // Every field, lists in order: a report sends an item again when anything about it changed.
  friend bool operator==(const InventoryItem&, const InventoryItem&) = default;
};

// A same-named skill that shadows a scan row's item, and for which harnesses it does.
struct Shadow {
  std::string family;
  std::string source_root;
  std::vector<std::string> harnesses;

  json::Value serialize() const;
  static json::Value list_to_value(const std::vector<Shadow>& list);

  friend bool operator==(const Shadow&, const Shadow&) = default;
};

}  // namespace zv_discovery
