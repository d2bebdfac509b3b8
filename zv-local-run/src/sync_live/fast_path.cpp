// The live fast path of a handoff: a settled live folder stands in for a full compare.

#include "logging/log.h"
#include "sync_live/live_sync.h"

namespace sync_live {

boost::asio::awaitable<bool> LiveSync::fast_path(const std::string& sync_folder_id) {
  std::shared_ptr<FolderShared> folder = shared(sync_folder_id);
  if (!folder || !folder->caught_up()) co_return false;
  auto flushing = folder->flush(std::chrono::seconds(120));
  const bool ok = co_await std::move(flushing);
  logging::info("sync", "live: handoff fast path", {{"ok", ok}});
  co_return ok;
}

}  // namespace sync_live
