// Discovery manifests: which folders and files each skill family or harness reads, in which
// scope, and which parser reads what is found there; the seven built-in manifests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv_discovery::manifest {

struct DiscoveryRule {
  std::string kind;
  std::string parse;
  std::optional<std::uint32_t> max_depth;
  std::optional<std::string> glob;
  std::optional<std::string> path;
  std::optional<std::string> pointer;

  friend bool operator==(const DiscoveryRule&, const DiscoveryRule&) = default;
};

struct DiscoveryRules {
  std::vector<DiscoveryRule> user;
  std::vector<DiscoveryRule> project;
};

// A family or harness name with its rules; the name becomes the family of every item found.
struct NamedRules {
  std::string name;
  DiscoveryRules rules;
};

// The built-in manifest texts in their fixed order: "agents" first, then the six harnesses.
std::span<const std::string_view> builtin_manifests();

// The named rules of one manifest text, or nothing when any part of it does not read.
std::optional<NamedRules> from_manifest(std::string_view text);

// Every built-in manifest that reads, in table order.
std::vector<NamedRules> builtin_rules();

}  // namespace zv_discovery::manifest
