// An MCP server configuration described without any of its values, and whether a value sits
// in it in plain text instead of as a "${VAR}" reference.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.h"
#include "zv_discovery/inventory_item.h"

namespace zv_discovery::mcp {

struct Summary {
  McpSummary summary;
  bool has_plaintext_secret = false;
};

// Never fails; a value that is not an object gives transport "stdio" alone.
Summary summarize(const json::Value& config);

// The whole text is "${NAME}" with NAME a letter or "_" followed by letters, digits or "_".
bool is_var_ref(std::string_view text);

// Member names sorted by their bytes.
std::vector<std::string> sorted_keys(const json::Object& o);

}  // namespace zv_discovery::mcp
