// The MCP bridge: which local MCP servers cloud sessions may open (the reported, enabled "mcp"
// items), the resolver each session's MCP host asks, and the archive sources of skills and
// plugins.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "local_exec/exec/archive_resolver.h"
#include "local_exec/exec_policy.h"
#include "local_exec/mcp/resolver.h"
#include "zv_helper/inventory.h"

namespace zv_helper::bridge {

using inventory::SourceEntry;
using zv_discovery::ScanRoots;

struct McpItems {
  std::vector<SourceEntry> items;
  std::optional<ScanRoots> roots;  // absent until a list was set: nothing can be opened
};

// A session's resolver over the shared items (read at every call) and the event queue.
class ServerResolver : public local_exec::McpResolver {
 public:
  using ItemsFn = std::function<McpItems()>;
  using ReportFn = std::function<void(local_exec::McpBridgeEvent)>;

  ServerResolver(ItemsFn items, ReportFn report) : items_(std::move(items)), report_(std::move(report)) {}

  // Until the first policy arrives execution is on and nothing is overridden.
  void set_policy(const local_exec::ExecPolicy& policy);

  bool exec_enabled() override;
  std::map<std::string, std::string> env_overrides() override;
  std::expected<local_exec::McpConfig, local_exec::McpError> local_config(const std::string& source,
                                                                         const std::string& item_id,
                                                                         const std::string& source_root,
                                                                         const std::optional<std::filesystem::path>& project) override;
  void report(local_exec::McpBridgeEvent event) override;

 private:
  ItemsFn items_;
  ReportFn report_;
  std::mutex m_;
  bool exec_enabled_ = true;
  std::map<std::string, std::string> env_overrides_;
};

std::expected<local_exec::McpConfig, local_exec::McpError> mcp_config_of(const json::Value& entry);

// The reported items less the disabled ones, of the kinds given, as (scope, source root).
std::vector<SourceEntry> entries_of(const inventory::Keyed& reported, const std::set<inventory::ItemKey>& disabled,
                                    std::initializer_list<std::string_view> kinds);

McpItems mcp_items(const inventory::Keyed& reported, const std::set<inventory::ItemKey>& disabled, ScanRoots roots);
// The local folder of the first reported, enabled skill or plugin with the source root.
local_exec::ArchiveResolver resolver(const inventory::Keyed& reported, const std::set<inventory::ItemKey>& disabled,
                                     ScanRoots roots);

}  // namespace zv_helper::bridge
