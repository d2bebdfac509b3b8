// The inventory report: the selected items to the server in full or as a delta, a version
// mismatch answered by one full resend, and the background report after file changes.

#include <algorithm>
#include <filesystem>
#include <optional>

#include "inventory/inventory.h"
#include "inventory/item_key_set.h"
#include "inventory/rpc.h"
#include "inventory/select.h"
#include "logging/log.h"
#include "rt/heap.h"
#include "rt/once_cell.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "sync_live/watcher.h"
#include "zorvick/client.h"
#include "zorvick/errors.h"

namespace inventory {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using tandrel::RpcError;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxItems = 2'000;
constexpr const char* kPath = "/machine/v1/inventory";

json::Value items_value(const Keyed& items) {
  std::vector<InventoryItem> list;
  list.reserve(items.size());
  for (const auto& [k, item] : items) list.push_back(item);
  return InventoryItem::list_to_value(list);
}

json::Value full_body(const std::string& machine_id, const Keyed& items) {
  json::Object o;
  o.push_back("machine_id", machine_id);
  o.push_back("mode", "full");
  o.push_back("items", items_value(items));
  return o;
}

json::Value delta_body(const std::string& machine_id, std::optional<std::int64_t> base,
                       const zv_helper::inventory::Delta& d) {
  json::Object o;
  o.push_back("machine_id", machine_id);
  o.push_back("mode", "delta");
  o.push_back("base_version", base ? json::Value(*base) : json::Value());
  o.push_back("items", InventoryItem::list_to_value(d.changed));
  o.push_back("removed", ItemKey::list_to_value(d.removed));
  return o;
}

json::Value opt_i64(std::optional<std::int64_t> v) { return v ? json::Value(*v) : json::Value(); }

std::optional<std::int64_t> version_of(const json::Value& answer) {
  const json::Value* v = answer.find("inventory_version");
  if (v == nullptr) return std::nullopt;
  if (v->is_i64()) return v->as_i64();
  if (v->is_u64() && v->as_u64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v->as_u64());
  }
  return std::nullopt;
}

std::set<ItemKey> disabled_of(const json::Value& answer) {
  const json::Value* d = answer.find("disabled");
  if (d == nullptr) return {};
  auto keys = ItemKey::list_value(*d);
  if (!keys) return {};
  auto sorted = sorted_list(std::move(*keys));
  return {sorted.begin(), sorted.end()};
}

}  // namespace

asio::awaitable<std::expected<json::Value, RpcError>> Inventory::report(bool force_full,
                                                                       std::optional<std::uint64_t> epoch) {
  const std::uint64_t signin = epoch.value_or(signin_epoch());
  auto queueing = report_lock_.lock();
  auto one_report = co_await std::move(queueing);
  auto looking = identity_since(signin);
  auto id = co_await std::move(looking);
  if (!id) co_return std::unexpected(std::move(id.error()));
  const std::string machine = id->machine_id;

  auto merging = sync_selection(machine, std::nullopt, signin);
  if (auto merged = co_await std::move(merging); !merged) co_return std::unexpected(std::move(merged.error()));

  auto refreshing = refresh_projects();
  if (co_await std::move(refreshing) && watching()) {
    unwatch();
    watch(signin);
  }

  auto scanning = scan_local();
  auto scan = co_await std::move(scanning);
  if (!scan) co_return std::unexpected(std::move(scan.error()));

  // What goes out is fixed under the state lock; the lock is not held while the server answers,
  // so neither the status nor a sign-out waits for the network. Storing a scan of any size and
  // picking what goes out run on the blocking pool, the lock held meanwhile.
  Keyed outgoing;
  std::optional<std::int64_t> base;
  zv_helper::inventory::Delta d;
  bool full = false;
  {
    auto locking = lock_state();
    auto guard = co_await std::move(locking);
    if (!current(signin)) co_return std::unexpected(signed_out());
    InventoryState& st = state_;
    full = force_full || !st.version;
    base = st.version;
    auto picking = rt::spawn_blocking([&, scanned = std::move(*scan)]() mutable {
      store_scan(st, std::move(scanned));
      outgoing = select::to_report(st.found, st.selected, kMaxItems);
      if (!full) d = zv_helper::inventory::delta(st.reported, outgoing);
      rt::hand_back_heap();
    });
    co_await std::move(picking);
    if (!full && d.changed.empty() && d.removed.empty()) {
      json::Object out;
      out.push_back("outcome", "unchanged");
      out.push_back("version", opt_i64(st.version));
      out.push_back("count", json::Value::u64(outgoing.size()));
      co_return json::Value(std::move(out));
    }
  }

  std::expected<json::Value, zorvick::ZvError> answer = std::unexpected(zorvick::ZvError::unexpected_response());
  if (full) {
    auto sending = s_.zorvick->request(zorvick::Method::Post, kPath, full_body(machine, outgoing));
    answer = co_await std::move(sending);
  } else {
    auto sending = s_.zorvick->request(zorvick::Method::Post, kPath, delta_body(machine, base, d));
    answer = co_await std::move(sending);
    if (!answer && reason(answer.error()) == "inventory_version_mismatch") {
      full = true;
      auto resending = s_.zorvick->request(zorvick::Method::Post, kPath, full_body(machine, outgoing));
      answer = co_await std::move(resending);
    }
  }

  auto locking = lock_state();
  rt::Mutex::Guard guard = co_await std::move(locking);
  // Signed out while the server answered: the answer belongs to an account that is gone.
  if (!current(signin)) co_return std::unexpected(signed_out());
  InventoryState& st = state_;
  if (answer) {
    st.version = version_of(*answer);
    st.disabled = disabled_of(*answer);
    st.reported = std::move(outgoing);
    st.last_report_at = now_ms();
    st.last_error.reset();
    st.sync_enabled = true;
    json::Object out;
    out.push_back("outcome", "reported");
    out.push_back("mode", full ? "full" : "delta");
    out.push_back("version", opt_i64(st.version));
    out.push_back("count", json::Value::u64(st.reported.size()));
    set_archive_resolver(resolver(st));
    refresh_mcp_items(st);
    guard.release();
    json::Object e;
    e.push_back("kind", "reported");
    e.push_back("mode", *out.find("mode"));
    e.push_back("count", *out.find("count"));
    e.push_back("version", *out.find("version"));
    event(std::move(e));
    co_return json::Value(std::move(out));
  }

  if (reason(answer.error()) == "inventory_sync_disabled") {
    st.sync_enabled = false;
    set_archive_resolver(std::nullopt);
    guard.release();
    unwatch();
    event(json::Object{{"kind", "sync_disabled"}});
    co_return json::Value(json::Object{{"outcome", "sync_disabled"}});
  }

  const std::string failed = code(answer.error());
  st.last_error = failed;
  guard.release();
  event(json::Object{{"kind", "error"}, {"code", failed}});
  co_return std::unexpected(rpc(answer.error()));
}

asio::awaitable<void> Inventory::report_on_change(rt::Receiver<std::string> signals, std::weak_ptr<Inventory> weak) {
  std::shared_ptr<rt::Clock> clock;
  InventoryOptions times;
  {
    auto self = weak.lock();
    if (!self) co_return;
    clock = self->options_.clock;
    times = self->options_;
  }
  // Folders the watch could not cover are looked over instead, and a change there counts as a
  // signal; said once in the log.
  std::vector<fs::path> looked;
  std::uint64_t seen = 0;
  rt::Millis pause = times.unwatched_every;
  std::shared_ptr<rt::OnceCell<std::uint64_t>> first_look;
  // The first look was still going when a report began: it may have taken in a change that
  // report's scan missed, so its value starts nothing until one more report has followed it.
  bool look_late = false;
  bool told = false;
  for (;;) {
    for (;;) {
      std::vector<fs::path> unwatched;
      {
        auto self = weak.lock();
        if (!self) co_return;
        unwatched = self->unwatched();
      }
      if (unwatched.empty()) {
        auto first = signals.pop();
        if (!co_await std::move(first)) co_return;
        break;
      }
      if (!told) {
        logging::warn("inventory", "文件监视数不够：监视不到的目录改为定时查看",
                      {{"folders", static_cast<std::uint64_t>(unwatched.size())},
                       {"first", unwatched.front().string()},
                       {"every_ms", static_cast<std::uint64_t>(times.unwatched_every.count())}});
        told = true;
      }
      // A look over a large tree waits ten times what it took, so looking costs at most a
      // tenth of a thread.
      auto look = [&]() -> asio::awaitable<std::uint64_t> {
        const std::int64_t began = clock->mono_ms();
        auto looking = rt::spawn_blocking([&] { return sync_live::look_over(looked); });
        const std::uint64_t value = co_await std::move(looking);
        pause = std::max(times.unwatched_every, rt::Millis(10 * (clock->mono_ms() - began)));
        co_return value;
      };
      if (unwatched != looked) {
        // The first look runs beside a report made at once, which finds what these folders got
        // before it: a look over a deep tree may take long, and the report does not wait for it.
        looked = std::move(unwatched);
        first_look = rt::start_blocking([folders = looked] { return sync_live::look_over(folders); });
        break;
      }
      if (first_look) {
        auto waiting = first_look->wait();
        seen = *co_await std::move(waiting);
        first_look.reset();
        if (look_late) {
          look_late = false;
          break;
        }
      }
      auto next = signals.pop() || clock->sleep(pause);
      auto won = co_await std::move(next);
      if (won.index() == 0) {
        if (!std::get<0>(won)) co_return;
        break;
      }
      auto looking = look();
      const std::uint64_t now = co_await std::move(looking);
      if (now != seen) {
        seen = now;
        break;
      }
    }
    // A quiet period: every signal within it starts it again, up to the longest wait.
    const std::int64_t began = clock->mono_ms();
    for (;;) {
      const std::int64_t left = times.change_longest.count() - (clock->mono_ms() - began);
      if (left <= 0) break;
      auto next = signals.pop() || clock->sleep(std::min(times.change_quiet, rt::Millis(left)));
      auto won = co_await std::move(next);
      if (won.index() == 1) break;
      if (!std::get<0>(won)) co_return;
    }
    auto self = weak.lock();
    if (!self || !self->watching()) co_return;
    if (first_look && !first_look->get()) look_late = true;
    auto reporting = self->report(false);
    (void)co_await std::move(reporting);
  }
}

}  // namespace inventory
