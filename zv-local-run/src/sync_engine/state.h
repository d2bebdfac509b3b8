// What a synced folder keeps in the store to resume after a restart: its base manifest (a row
// per path), its live cursor and when the server last confirmed that cursor.
#pragma once

#include <cstdint>
#include <map>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "store/store.h"
#include "sync_engine/plan.h"

namespace sync_live {

// "sync_base:", "sync_cursor:" and "sync_live_synced_at:" followed by the sync folder id.
std::string key_base(std::string_view sync_folder_id);
std::string key_cursor(std::string_view sync_folder_id);
std::string key_synced_at(std::string_view sync_folder_id);

// What changed in a base since it was last stored: each path's content id now, or none once the
// path left the base.
using BaseChanges = std::map<std::string, std::optional<std::string>, std::less<>>;

// An absent or undecodable base is the empty one: every path counts as new. A base still in the
// form of one object under "sync_base:" (as earlier versions stored it) is read from there; the
// next write moves it over to rows and removes that key, in one transaction.
sync_engine::SyncBase read_base(store::Store& store, std::string_view sync_folder_id);
// The whole base in place of the stored one.
std::expected<void, store::StoreError> write_base(store::Store& store, std::string_view sync_folder_id,
                                                  const sync_engine::SyncBase& base);
// The changed paths and then (when given) the cursor, in one transaction: after a failure or a
// kill the stored base and cursor are both the old ones, never the cursor ahead of the entries.
std::expected<void, store::StoreError> write_base_changes(store::Store& store, std::string_view sync_folder_id,
                                                          const BaseChanges& changes,
                                                          std::optional<std::uint64_t> cursor);
// Only a non-empty text of digits that fits 64 bits counts; anything else is absent.
std::optional<std::uint64_t> read_cursor(store::Store& store, std::string_view sync_folder_id);
std::optional<std::string> read_synced_at(store::Store& store, std::string_view sync_folder_id);
// A failed write is ignored: the time is only shown.
void write_synced_at(store::Store& store, std::string_view sync_folder_id, const std::string& rfc3339);

struct Saved {
  sync_engine::SyncBase base;
  std::optional<std::uint64_t> cursor;
  std::optional<std::string> synced_at;
};
// All three under one hold of the store's lock; a base in the one-object form is moved over to
// rows on the way.
Saved load(store::SharedStore& store, std::string_view sync_folder_id);

// `write_base_changes` under one hold of the lock. Failures are logged and answered false; the
// caller keeps the changes for the next persist.
bool persist(store::SharedStore& store, std::string_view sync_folder_id, const BaseChanges& changes,
             std::optional<std::uint64_t> cursor);

}  // namespace sync_live
