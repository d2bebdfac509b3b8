// The process-wide set of folders that a full run holds.

#include "sync_engine/folder_claim.h"

#include <mutex>
#include <set>

namespace sync_engine {

namespace {

// Keeps the ids of claimed folders in one set behind one mutex; an id stays in it until the
// FolderClaim that owns it releases it.
std::mutex g_m;
std::set<std::string, std::less<>>& claimed() {
  static std::set<std::string, std::less<>> s;
  return s;
}

}  // namespace

std::optional<FolderClaim> FolderClaim::take(std::string id) {
  std::lock_guard lock(g_m);
  if (!claimed().insert(id).second) return std::nullopt;
  return FolderClaim(std::move(id));
}

bool FolderClaim::held(std::string_view id) {
  std::lock_guard lock(g_m);
  return claimed().contains(id);
}

void FolderClaim::release() noexcept {
  // A moved-from claim has no id and must leave the new owner's entry alone.
  if (!id_) return;
  std::lock_guard lock(g_m);
  claimed().erase(*id_);
  id_.reset();
}

}  // namespace sync_engine
