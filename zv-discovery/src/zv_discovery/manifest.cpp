// Reading discovery manifests: the name from "family" or "harness", the "discovery" rules of
// both scopes; one bad rule anywhere refuses the whole manifest.

#include "zv_discovery/manifest.h"

#include <array>

#include "json/parse.h"

namespace zv_discovery::manifest {
namespace {

// Only the keys this program reads; everything else a manifest may carry is ignored.
constexpr std::array<std::string_view, 7> kManifests = {
    R"({"family":"agents","discovery":{
  "user":[{"kind":"skill","parse":"skill_frontmatter","glob":"~/.agents/skills/*/SKILL.md"}],
  "project":[{"kind":"skill","parse":"skill_frontmatter","glob":".agents/skills/*/SKILL.md"}]}})",
    R"({"harness":"claude_code",
 "capabilities":{"supports_agent_skills":true,"skill_families":["agents","claude_code"]},
 "discovery":{
  "user":[{"kind":"skill","parse":"skill_frontmatter","glob":"~/.claude/skills/*/SKILL.md"},
          {"kind":"plugin","parse":"claude_plugins","path":"~/.claude/plugins/installed_plugins.json"},
          {"kind":"mcp","parse":"mcp_servers","path":"~/.claude.json","pointer":"/mcpServers"}],
  "project":[{"kind":"skill","parse":"skill_frontmatter","glob":".claude/skills/*/SKILL.md"},
             {"kind":"mcp","parse":"mcp_servers","path":".mcp.json","pointer":"/mcpServers"}]}})",
    R"({"harness":"codex",
 "capabilities":{"supports_agent_skills":true,"skill_families":["agents","codex"]},
 "discovery":{
  "user":[{"kind":"skill","parse":"skill_frontmatter","glob":"~/.codex/skills/*/SKILL.md"}]}})",
    R"({"harness":"opencode",
 "capabilities":{"supports_agent_skills":true,"skill_families":["agents","opencode","claude_code"]},
 "discovery":{
  "user":[{"kind":"skill","parse":"skill_frontmatter","glob":"~/.config/opencode/skills/**/SKILL.md","max_depth":3}]}})",
    R"({"harness":"pi",
 "capabilities":{"supports_agent_skills":true,"skill_families":["agents","pi"]},
 "discovery":{
  "user":[{"kind":"skill","parse":"skill_frontmatter","glob":"~/.pi/agent/skills/**/SKILL.md","max_depth":3}]}})",
    R"({"harness":"hermes",
 "capabilities":{"supports_agent_skills":true,"skill_families":["agents","hermes"]},
 "discovery":{
  "user":[{"kind":"skill","parse":"skill_frontmatter","glob":"~/.hermes/skills/**/SKILL.md","max_depth":2}]}})",
    R"({"harness":"deepseek_dsh",
 "capabilities":{"supports_agent_skills":true,"skill_families":["agents","deepseek_dsh"]},
 "discovery":{
  "user":[{"kind":"skill","parse":"skill_frontmatter","glob":"~/.dsh/skills/*/SKILL.md"}]}})",
};

// A member that is absent or null counts as absent; present, it must be text.
bool optional_text(const json::Value& o, std::string_view key, std::optional<std::string>& out) {
  const json::Value* v = o.find(key);
  // True means acceptable, not found: out stays untouched for an absent or null member, and only a
  // value of another type returns false.
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->as_string();
  return true;
}

// Reads one rule and refuses it if a member it knows has the wrong type. The words in "kind" and
// "parse" are not checked against a list, and neither "glob" nor "path" is required here, so a
// caller cannot count on either being set.
std::optional<DiscoveryRule> read_rule(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  const json::Value* kind = v.find("kind");
  const json::Value* parse = v.find("parse");
  if (!kind || !kind->is_string() || !parse || !parse->is_string()) return std::nullopt;
  // Positional initialization follows the field order of DiscoveryRule: kind and parse are filled,
  // and the four optionals start empty. Reordering the first two fields would swap them silently,
  // as both are strings.
  DiscoveryRule r{kind->as_string(), parse->as_string(), {}, {}, {}, {}};
  if (!optional_text(v, "glob", r.glob) || !optional_text(v, "path", r.path) ||
      !optional_text(v, "pointer", r.pointer))
    return std::nullopt;
  if (const json::Value* d = v.find("max_depth"); d && !d->is_null()) {
    // Only a plain non-negative integer literal: the parser makes "3.0" and "2e0" floats.
    if (!d->is_u64() || d->as_u64() > 0xFFFF'FFFFu) return std::nullopt;
    r.max_depth = static_cast<std::uint32_t>(d->as_u64());
  }
  return r;
}

// Appends the rules of one scope in manifest order. On false, out may already hold the rules
// before the bad one, so the caller has to discard it.
bool read_rules(const json::Value& discovery, std::string_view key, std::vector<DiscoveryRule>& out) {
  const json::Value* list = discovery.find(key);
  // An absent scope is valid and adds nothing, as for harnesses with only "user" rules. An
  // explicit null is not an array and is refused, unlike null in a rule's optional members.
  if (!list) return true;
  if (!list->is_array()) return false;
  for (const json::Value& e : list->as_array()) {
    auto rule = read_rule(e);
    if (!rule) return false;
    out.push_back(std::move(*rule));
  }
  return true;
}

}  // namespace

// The span and its texts refer to static storage, so they stay valid for the whole run.
std::span<const std::string_view> builtin_manifests() { return kManifests; }

std::optional<NamedRules> from_manifest(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::nullopt;
  NamedRules out;
  // "family" wins when both names are present, and "harness" is then not looked at. A "family"
  // that is not text refuses the manifest instead of falling back to "harness".
  if (const json::Value* family = doc->find("family")) {
    if (!family->is_string()) return std::nullopt;
    out.name = family->as_string();
  } else {
    const json::Value* harness = doc->find("harness");
    if (!harness || !harness->is_string()) return std::nullopt;
    out.name = harness->as_string();
  }
  const json::Value* discovery = doc->find("discovery");
  // The object itself is required, though it may be empty: a manifest with "discovery":{} gives a
  // name and two empty rule lists.
  if (!discovery || !discovery->is_object()) return std::nullopt;
  // Both scopes fill the same local result, so a failure in "project" also drops the "user" rules
  // already read, and no partial manifest reaches the caller.
  if (!read_rules(*discovery, "user", out.rules.user) || !read_rules(*discovery, "project", out.rules.project))
    return std::nullopt;
  return out;
}

// Parses the built-in texts anew on each call and returns independent copies. A text that does not
// read is skipped without a report, so a mistake in the table shows up as a missing name, not as
// an error.
std::vector<NamedRules> builtin_rules() {
  std::vector<NamedRules> out;
  for (std::string_view text : kManifests)
    if (auto s = from_manifest(text)) out.push_back(std::move(*s));
  return out;
}

}  // namespace zv_discovery::manifest
