// KvCursor: one operation at a time under the store's lock; failures never reach the task.

#include "local_exec/discovery/cursor.h"

#include "logging/log.h"
#include "store/store.h"

namespace discovery {
namespace {

// retain_only finds entries by this prefix as well, so positions stored under a different prefix
// would be neither loaded nor cleaned up.
constexpr std::string_view kPrefix = "discovery.feed.";

std::string key_of(const std::string& scope) { return std::string(kPrefix) + scope; }

}  // namespace

std::optional<Saved> KvCursor::load(const std::string& scope) {
  auto guard = store_->lock();
  auto got = guard->get<Saved>(key_of(scope));
  if (!got) return std::nullopt;
  return std::move(*got);
}

void KvCursor::save(const std::string& scope, const Saved& saved) {
  auto guard = store_->lock();
  if (auto put = guard->put(key_of(scope), saved); !put)
    logging::warn("local_exec", "discovery cursor not saved", {{"error", put.error().display()}});
}

void KvCursor::clear(const std::string& scope) {
  auto guard = store_->lock();
  (void)guard->remove(key_of(scope));
}

// Listing and removal share one guard, so no save through the same lock can slip in between. If
// the keys cannot be listed, nothing is removed. With scope "a", "discovery.feed.a" stays and
// "discovery.feed.b" goes; the kept key need not exist.
void KvCursor::retain_only(const std::string& scope) {
  auto guard = store_->lock();
  auto keys = guard->keys_with_prefix(kPrefix);
  if (!keys) return;
  std::string keep = key_of(scope);
  for (const std::string& k : *keys)
    if (k != keep) (void)guard->remove(k);
}

}  // namespace discovery
