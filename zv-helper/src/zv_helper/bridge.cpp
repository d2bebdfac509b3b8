// The MCP bridge resolver, local MCP entries as host configurations, and the archive sources.

#include "zv_helper/bridge.h"

#include <algorithm>

#include "zv_helper/promote.h"

namespace zv_helper::bridge {

namespace {

constexpr const char* kUnavailable = "item_unavailable";
constexpr const char* kGone =
    "this MCP is no longer in the local inventory, is turned off, or its location doesn't match";

std::map<std::string, std::string> string_members(const json::Value& entry, std::string_view key) {
  std::map<std::string, std::string> out;
  const json::Value* m = entry.find(key);
  if (m == nullptr || !m->is_object()) return out;
  for (const auto& [name, value] : m->as_object()) {
    if (value.is_string()) out.emplace(name, value.as_string());
  }
  return out;
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ea, eb;
  auto ca = std::filesystem::weakly_canonical(a, ea);
  auto cb = std::filesystem::weakly_canonical(b, eb);
  return !ea && !eb && ca == cb;
}

}  // namespace

void ServerResolver::set_policy(const local_exec::ExecPolicy& policy) {
  std::lock_guard lock(m_);
  exec_enabled_ = policy.exec_enabled;
  env_overrides_ = policy.env_overrides;
}

bool ServerResolver::exec_enabled() {
  std::lock_guard lock(m_);
  return exec_enabled_;
}

std::map<std::string, std::string> ServerResolver::env_overrides() {
  std::lock_guard lock(m_);
  return env_overrides_;
}

std::expected<local_exec::McpConfig, local_exec::McpError> ServerResolver::local_config(
    const std::string& source, const std::string& /*item_id*/, const std::string& source_root,
    const std::optional<std::filesystem::path>& session_project) {
  McpItems items = items_ ? items_() : McpItems{};
  if (!items.roots) return std::unexpected(local_exec::McpError{kUnavailable, kGone});
  const bool project = source == "project";
  // A project item is one of the session's own project: other projects' configurations are
  // programs the session has no business starting, and several projects may carry the same
  // source root.
  auto own_project = [&](const std::string& scope) {
    if (!session_project) return false;
    const std::string replica = scope.substr(std::string_view("project:").size());
    for (const auto& p : items.roots->projects) {
      if (p.replica_id == replica) return same_folder(p.root, *session_project);
    }
    return false;
  };
  auto fits = [&](const SourceEntry& e) {
    if (e.source_root != source_root) return false;
    return project ? e.scope.starts_with("project:") && own_project(e.scope) : e.scope == "user";
  };
  auto entry = std::find_if(items.items.begin(), items.items.end(), fits);
  if (entry == items.items.end()) return std::unexpected(local_exec::McpError{kUnavailable, kGone});
  auto config = promote::read_local_mcp(*items.roots, entry->scope, source_root);
  if (!config) return std::unexpected(local_exec::McpError{kUnavailable, kGone});
  return mcp_config_of(*config);
}

void ServerResolver::report(local_exec::McpBridgeEvent event) {
  if (report_) report_(std::move(event));
}

std::expected<local_exec::McpConfig, local_exec::McpError> mcp_config_of(const json::Value& entry) {
  if (!entry.is_object()) {
    return std::unexpected(local_exec::McpError{kUnavailable, "this item in the local config is not an object"});
  }
  const json::Value* type = entry.find("type");
  std::string t = type && type->is_string() ? type->as_string() : std::string();
  const json::Value* url = entry.find("url");
  local_exec::McpConfig c;
  if (url && url->is_string()) c.url = url->as_string();
  const bool remote = c.url || t == "sse" || t == "streamable-http" || t == "streamable_http" || t == "http";
  c.transport = remote ? "http" : "stdio";
  if (const json::Value* cmd = entry.find("command"); cmd && cmd->is_string()) c.command = cmd->as_string();
  if (const json::Value* args = entry.find("args"); args && args->is_array()) {
    for (const auto& a : args->as_array()) {
      if (a.is_string()) c.args.push_back(a.as_string());
    }
  }
  c.env = string_members(entry, "env");
  c.headers = string_members(entry, "headers");
  return c;
}

std::vector<SourceEntry> entries_of(const inventory::Keyed& reported, const std::set<inventory::ItemKey>& disabled,
                                    std::initializer_list<std::string_view> kinds) {
  std::vector<SourceEntry> out;
  for (const auto& [key, item] : reported) {
    if (disabled.contains(key)) continue;
    if (std::find(kinds.begin(), kinds.end(), std::string_view(key.kind)) == kinds.end()) continue;
    out.push_back({item.key.scope, item.source_root});
  }
  return out;
}

McpItems mcp_items(const inventory::Keyed& reported, const std::set<inventory::ItemKey>& disabled, ScanRoots roots) {
  return McpItems{entries_of(reported, disabled, {"mcp"}), std::move(roots)};
}

local_exec::ArchiveResolver resolver(const inventory::Keyed& reported, const std::set<inventory::ItemKey>& disabled,
                                     ScanRoots roots) {
  return [roots = std::move(roots), entries = entries_of(reported, disabled, {"skill", "plugin"})](
             const std::string& source_root, const std::optional<std::filesystem::path>& anchor) {
    return inventory::resolve_item(roots, entries, source_root, anchor);
  };
}

}  // namespace zv_helper::bridge
