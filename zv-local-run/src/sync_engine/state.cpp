// Reading and writing a synced folder's base, cursor and last confirmation in the store.

#include "sync_engine/state.h"

#include <charconv>

#include "logging/log.h"

namespace sync_live {

namespace {
constexpr std::string_view kLog = "sync";
}

std::string key_base(std::string_view id) { return "sync_base:" + std::string(id); }
std::string key_cursor(std::string_view id) { return "sync_cursor:" + std::string(id); }
std::string key_synced_at(std::string_view id) { return "sync_live_synced_at:" + std::string(id); }

sync_engine::SyncBase read_base(store::Store& store, std::string_view id) {
  sync_engine::SyncBase base;
  auto got = store.get<json::Value>(key_base(id));
  if (!got || !*got || !(*got)->is_object()) return base;
  for (const auto& [path, value] : (*got)->as_object()) {
    if (!value.is_string()) return {};
    base.emplace(path, value.as_string());
  }
  return base;
}

std::expected<void, store::StoreError> write_base(store::Store& store, std::string_view id,
                                                  const sync_engine::SyncBase& base) {
  json::Object o;
  o.reserve(base.size());
  for (const auto& [path, digest] : base) o.push_back(path, digest);  // the map keeps byte order
  return store.put(key_base(id), json::Value(std::move(o)));
}

std::optional<std::uint64_t> read_cursor(store::Store& store, std::string_view id) {
  auto got = store.get<std::string>(key_cursor(id));
  if (!got || !*got) return std::nullopt;
  const std::string& text = **got;
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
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
  auto held = shared.lock();
  return Saved{read_base(*held, id), read_cursor(*held, id), read_synced_at(*held, id)};
}

void persist(store::SharedStore& shared, std::string_view id, const sync_engine::SyncBase& base,
             std::optional<std::uint64_t> cursor) {
  auto held = shared.lock();
  if (auto r = write_base(*held, id, base); !r) {
    logging::warn(kLog, "live base not saved: " + r.error().message);
    return;
  }
  if (!cursor) return;
  if (auto r = held->put(key_cursor(id), std::to_string(*cursor)); !r) {
    logging::warn(kLog, "live cursor not saved: " + r.error().message);
  }
}

}  // namespace sync_live
