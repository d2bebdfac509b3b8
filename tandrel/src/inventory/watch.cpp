// The file watch over the folders the discovery rules read, and what each accepted report
// hands on: the MCP items cloud sessions may open and the archive resolver of skills and
// plugins, whose vanished folders become stale notices.

#include <system_error>

#include "inventory/inventory.h"
#include "m3/m3.h"
#include "rt/runtime.h"
#include "sync_live/watcher.h"
#include "zv_helper/bridge.h"

namespace inventory {

namespace fs = std::filesystem;

void Inventory::watch(std::optional<std::uint64_t> epoch) {
  const std::uint64_t signin = epoch.value_or(signin_epoch());
  {
    std::lock_guard lock(watcher_m_);
    if (watcher_ || !current(signin)) return;
  }
  auto [tx, rx] = rt::channel<std::string>();
  std::vector<sync_live::WatchedFolder> folders;
  for (auto& r : zv_helper::inventory::watch_roots(families_, ctx())) folders.push_back({std::move(r.folder), r.recursive});
  auto watcher = sync_live::start_watchers(folders, std::move(tx));
  if (!watcher) return;
  bool installed = false;
  {
    // The sign-out raises the count before it empties this slot, so a watch that passes this
    // check under the slot's lock is one that the sign-out's unwatch removes.
    std::lock_guard lock(watcher_m_);
    if (current(signin)) {
      std::swap(watcher_, watcher);
      installed = true;
    }
  }
  // One installed meanwhile, or this one after a sign-out: dropped, which ends its change task.
  sync_live::end_watcher(std::move(watcher));
  if (installed) rt::spawn(report_on_change(std::move(rx), weak_from_this()));
}

void Inventory::unwatch() {
  std::unique_ptr<sync_live::Watcher> gone;
  {
    std::lock_guard lock(watcher_m_);
    gone = std::move(watcher_);
  }
  sync_live::end_watcher(std::move(gone));
}

bool Inventory::watching() const {
  std::lock_guard lock(watcher_m_);
  return watcher_ != nullptr;
}

std::vector<fs::path> Inventory::unwatched() const {
  std::lock_guard lock(watcher_m_);
  return watcher_ ? watcher_->unwatched() : std::vector<fs::path>{};
}

void Inventory::refresh_mcp_items(const InventoryState& st) {
  if (s_.m3) s_.m3->set_items(zv_helper::bridge::mcp_items(st.reported, st.disabled, ctx()));
}

local_exec::ArchiveResolver Inventory::resolver(const InventoryState& st) {
  return [inner = zv_helper::bridge::resolver(st.reported, st.disabled, ctx()), stale = stale_tx_](
             const std::string& source_root,
             const std::optional<fs::path>& anchor) -> std::optional<local_exec::ArchiveSource> {
    auto source = inner(source_root, anchor);
    if (!source) return std::nullopt;
    std::error_code ec;
    if (!fs::is_directory(source->dir, ec)) stale.send(source_root);
    return source;
  };
}

}  // namespace inventory
