// What promotion sends for an MCP server: its entry read from the local configuration file,
// refused while a value stands in plain text, reduced to a portable form.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "zv_discovery/scan.h"

namespace zv_helper::promote {

// The value that "file#pointer" names in the scope, or the reason it cannot be read ("not an
// MCP source path", "source path is invalid", "can't read the local config file", "local config
// file is not JSON", "this item is no longer in the local config").
std::expected<json::Value, std::string> read_local_mcp(const zv_discovery::ScanRoots& roots, std::string_view scope,
                                                       std::string_view source_root);

struct Refusal {
  enum class Kind { PlainText, NotObject, UrlMissing, CommandMissing };
  Kind kind;
  std::vector<std::string> fields;  // the plain-text names
  std::string message;
};

// "env." and "headers." names in object order, then "url".
std::vector<std::string> plaintext_fields(const json::Value& config);

// {"transport":"http","url"[,"headers"]} or {"transport":"stdio","command"[,"args"][,"env"]}.
std::expected<json::Value, Refusal> mcp_for_promotion(const json::Value& config);

// "sha256:" and 64 lower-case hex digits of the package.
std::string package_digest(std::string_view bytes);

}  // namespace zv_helper::promote
