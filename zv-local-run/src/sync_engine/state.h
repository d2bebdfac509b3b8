// What a synced folder keeps in the store to resume after a restart: its base manifest, its
// live cursor and when the server last confirmed that cursor, one key each.
#pragma once

#include <cstdint>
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

// An absent or undecodable base is the empty one: every path counts as new.
sync_engine::SyncBase read_base(store::Store& store, std::string_view sync_folder_id);
// Stored as one object, members in ascending byte order of the paths.
std::expected<void, store::StoreError> write_base(store::Store& store, std::string_view sync_folder_id,
                                                  const sync_engine::SyncBase& base);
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
// All three under one hold of the store's lock.
Saved load(store::SharedStore& store, std::string_view sync_folder_id);

// The base, then (when given) the cursor, under one hold of the lock; a base that cannot be
// stored keeps the old cursor too. Failures are logged, never returned: the next persist tries
// again.
void persist(store::SharedStore& store, std::string_view sync_folder_id, const sync_engine::SyncBase& base,
             std::optional<std::uint64_t> cursor);

}  // namespace sync_live
