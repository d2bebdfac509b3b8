// Reading and writing a synced folder's base, cursor and last confirmation in the store.

#include "sync_engine/state.h"

#include <algorithm>
#include <charconv>

#include "logging/log.h"

namespace sync_live {

namespace {
// Keeps a synced folder's base, cursor and confirmation time under keys built from the folder id,
// with the base as one row per path. Reads first look for the older one-object base, which takes
// precedence over the rows while its key exists, and both base writes remove that key as they
// store rows. The functions taking a `Store` do no locking; `load` and `persist` take the shared
// lock and call them under it.
constexpr std::string_view kLog = "sync";
}

std::string key_base(std::string_view id) { return "sync_base:" + std::string(id); }
std::string key_cursor(std::string_view id) { return "sync_cursor:" + std::string(id); }
std::string key_synced_at(std::string_view id) { return "sync_live_synced_at:" + std::string(id); }

namespace {

// The base as earlier versions stored it, one object; none when that key has no row. A row that
// does not decode is an empty base, as it always was.
std::expected<std::optional<sync_engine::SyncBase>, store::StoreError> read_old_form(store::Store& store,
                                                                                   std::string_view id) {
  const std::string key = key_base(id);
  auto got = store.get<json::Value>(key);
  if (!got) {
    // A row that is not JSON, or a store that cannot be read: only the first is a base.
    auto keys = store.keys_with_prefix(key);
    // Whether the row exists cannot be told here, so the failure is passed on instead of passing
    // for an empty base.
    if (!keys) return std::unexpected(std::move(keys.error()));
    // The prefix search also returns longer ids, "sync_base:ab" when asked for "sync_base:a", so
    // only an exact match proves that the row exists.
    if (std::find(keys->begin(), keys->end(), key) == keys->end()) return std::unexpected(std::move(got.error()));
    return sync_engine::SyncBase();
  }
  if (!*got) return std::nullopt;
  sync_engine::SyncBase base;
  if (!(*got)->is_object()) return base;
  for (const auto& [path, value] : (*got)->as_object()) {
    // One value that is not a string voids the whole object: {"a":"x","b":1} gives an empty base,
    // not one holding only "a".
    if (!value.is_string()) return sync_engine::SyncBase();
    base.emplace_hint(base.end(), path, value.as_string());
  }
  return base;
}

void add_rows(store::Batch& batch, const sync_engine::SyncBase& base) {
  batch.base_entries.reserve(batch.base_entries.size() + base.size());
  for (const auto& [path, content] : base) batch.base_entries.emplace_back(path, content.str());
}

}  // namespace

sync_engine::SyncBase read_base(store::Store& store, std::string_view id) {
  auto old = read_old_form(store, id);
  if (!old) return {};
  // An old object wins even when it is empty; the rows are read only when its key is absent.
  if (*old) return std::move(**old);
  sync_engine::SyncBase base;
  auto rows = store.base_entries(id);
  if (!rows) return base;
  for (auto& [path, content] : *rows) base.emplace_hint(base.end(), std::move(path), std::move(content));
  return base;
}

std::expected<void, store::StoreError> write_base(store::Store& store, std::string_view id,
                                                  const sync_engine::SyncBase& base) {
  store::Batch batch;
  batch.base_folder = std::string(id);
  batch.base_replace = true;
  add_rows(batch, base);
  // Must go in the same batch as the rows: `read_base` prefers this key, so one left behind would
  // hide them.
  batch.remove(key_base(id));
  return store.apply(batch);
}

std::expected<void, store::StoreError> write_base_changes(store::Store& store, std::string_view id,
                                                          const BaseChanges& changes,
                                                          std::optional<std::uint64_t> cursor) {
  store::Batch batch;
  batch.base_folder = std::string(id);
  auto old = read_old_form(store, id);
  // Without knowing which form is stored, nothing is written; the changes stay with the caller.
  if (!old) return std::unexpected(std::move(old.error()));
  if (*old) {
    // Moved over once: the old object with these changes on it becomes the rows.
    sync_engine::SyncBase& base = **old;
    for (const auto& [path, content] : changes) {
      if (content) {
        base.insert_or_assign(path, *content);
      } else if (auto it = base.find(path); it != base.end()) {
        base.erase(it);
      }
    }
    // The rows must then hold the whole merged base, not just the changes, because the object they
    // came from is removed below.
    batch.base_replace = true;
    add_rows(batch, base);
    batch.remove(key_base(id));
  } else {
    batch.base_entries.reserve(changes.size());
    // A path without content is passed on as such, which marks it as gone from the base.
    for (const auto& [path, content] : changes) batch.base_entries.emplace_back(path, content);
  }
  // Without a cursor the batch leaves the stored one as it is.
  if (cursor) batch.put(key_cursor(id), std::to_string(*cursor));
  return store.apply(batch);
}

std::optional<std::uint64_t> read_cursor(store::Store& store, std::string_view id) {
  auto got = store.get<std::string>(key_cursor(id));
  if (!got || !*got) return std::nullopt;
  const std::string& text = **got;
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "12a" stops at the "a" and counts as absent, as does
  // 18446744073709551616, one past the 64-bit range.
  if (ec != std::errc() || end != text.data() + text.size() || text.front() == '+' || text.front() == '-') {
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> read_synced_at(store::Store& store, std::string_view id) {
  auto got = store.get<std::string>(key_synced_at(id));
  if (!got || !*got) return std::nullopt;
  return std::move(**got);
}

void write_synced_at(store::Store& store, std::string_view id, const std::string& rfc3339) {
  (void)store.put(key_synced_at(id), rfc3339);
}

Saved load(store::SharedStore& shared, std::string_view id) {
  // Held to the end, so that no `persist` can fall between the reads and the rewrite of the base.
  auto held = shared.lock();
  Saved saved{read_base(*held, id), read_cursor(*held, id), read_synced_at(*held, id)};
  // A base still in the one-object form moves over now, before the folder's first save has to.
  if (auto old = held->get<json::Value>(key_base(id)); !old || *old) {
    // A failed move is only logged: the base just read is still returned.
    if (auto r = write_base(*held, id, saved.base); !r) logging::warn(kLog, "live base not saved: " + r.error().message);
  }
  return saved;
}

bool persist(store::SharedStore& shared, std::string_view id, const BaseChanges& changes,
             std::optional<std::uint64_t> cursor) {
  auto held = shared.lock();
  if (auto r = write_base_changes(*held, id, changes, cursor); !r) {
    logging::warn(kLog, "live base not saved: " + r.error().message);
    return false;
  }
  return true;
}

}  // namespace sync_live
