// The "inventory." methods: the server's items, the local status, scans and their rows, the
// sync switch, the selection, enabling items and promotion.

#include <algorithm>
#include <array>

#include "helper_state.h"
#include "inventory/inventory.h"
#include "inventory/item_key_set.h"
#include "inventory/rpc.h"
#include "inventory/select.h"
#include "methods/methods.h"
#include "params/exec_params.h"
#include "rt/heap.h"
#include "rt/runtime.h"
#include "zorvick/client.h"
#include "zorvick/request_path.h"

namespace tandrel::methods {

namespace {

using inventory::Inventory;
using inventory::InventoryState;

// Serves the inventory calls by joining the Inventory's shared state, its local scans and requests
// to the server. The dispatcher at the end checks the method name, then that the service exists,
// and passes control to one coroutine or straight to a report. The state object is read and
// changed under the guard from lock_state, in blocks that end before the next scan or server call.
// sync_set, sync_selected and item_set_enabled take the sign-in epoch before their first request,
// so that work begun under one sign-in can be told from the next.
json::Value opt_value(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); }

awaitable<MethodResult> list(Inventory& inv, const json::Value& params) {
  auto read = parse_params<InventoryListParams>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // An omitted status is passed on as nullopt; a given one must match one of the two words
  // exactly, or no listing is asked for.
  if (read->status && *read->status != "active" && *read->status != "removed") {
    co_return std::unexpected(RpcError("INVALID_ARGUMENT", "status must be active or removed"));
  }
  auto listing = inv.server_items(read->status);
  co_return co_await std::move(listing);
}

awaitable<MethodResult> status(Inventory& inv) {
  // The guard stays alive until the reply is built, so the counts and fields all describe the same
  // moment.
  auto locking = inv.lock_state();
  auto guard = co_await std::move(locking);
  const InventoryState& st = inv.state();
  std::size_t unreported = 0;
  // Counts found items that the last known report lacks. With a, b and c found and b and d
  // reported, unreported is 2, while count below is 2 from the reported side, d included.
  for (const auto& [key, f] : st.found) unreported += st.reported.contains(key) ? 0 : 1;
  json::Object o;
  // Three answers are possible: true, false, and null when the switch is not known yet.
  o.push_back("sync_enabled", st.sync_enabled ? json::Value(*st.sync_enabled) : json::Value());
  o.push_back("machine_id", opt_value(st.machine_id));
  o.push_back("workspace_id", opt_value(st.workspace_id));
  o.push_back("version", st.version ? json::Value(*st.version) : json::Value());
  o.push_back("count", json::Value::u64(st.reported.size()));
  o.push_back("unreported", json::Value::u64(unreported));
  o.push_back("disabled", json::Value::u64(st.disabled.size()));
  o.push_back("last_report_at", st.last_report_at ? json::Value::u64(*st.last_report_at) : json::Value());
  o.push_back("last_error", opt_value(st.last_error));
  o.push_back("watching", inv.watching());
  co_return json::Value(std::move(o));
}

awaitable<MethodResult> scan_results(Inventory& inv, const json::Value& params) {
  auto read = parse_params<ScanResultsParams>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  bool scan = read->rescan;
  // A scan is forced by the caller or by the lack of a stored one. The guard ends with this block,
  // so the lock is free again before the scan starts.
  if (!scan) {
    auto locking = inv.lock_state();
    auto guard = co_await std::move(locking);
    scan = !inv.state().scanned_at;
  }
  if (scan) {
    // An error returned by the project refresh is dropped on purpose of the cast: the local scan
    // goes ahead either way.
    auto refreshing = inv.refresh_projects();
    (void)co_await std::move(refreshing);
    auto scanning = inv.scan_local();
    auto scanned = co_await std::move(scanning);
    if (!scanned) co_return std::unexpected(std::move(scanned.error()));
    auto keeping = inv.keep_scan(std::move(*scanned));
    co_await std::move(keeping);
  }
  // Copying a stored scan of any size, its rows and their JSON are made on the blocking pool,
  // the state lock held only for the copy.
  inventory::FoundMap found;
  // These copies are declared outside the locked block because the second task reads them after
  // the guard is gone.
  inventory::Keyed reported;
  std::set<inventory::ItemKey> selected;
  std::optional<std::uint64_t> scanned_at;
  inventory::BrokenLinks broken;
  json::Value items;
  try {
    {
      auto locking = inv.lock_state();
      auto guard = co_await std::move(locking);
      // The guard lives in this coroutine's frame while the pool thread copies, so the task must
      // be awaited inside the block.
      auto copying = rt::spawn_blocking([&] {
        const InventoryState& st = inv.state();
        found = st.found;
        reported = st.reported;
        selected = st.selected;
        scanned_at = st.scanned_at;
        broken = st.broken_links;
      });
      co_await std::move(copying);
    }
    auto building = rt::spawn_blocking([&] {
      json::Value rows = inventory::ScanRow::list_to_value(inventory::select::scan_rows(found, reported, selected));
      // The copies are emptied before hand_back_heap runs, so that their memory is already free by
      // then. The rows are built from them first and stay alive.
      found = {};
      reported = {};
      selected = {};
      rt::hand_back_heap();
      return rows;
    });
    items = co_await std::move(building);
  } catch (const std::exception& e) {
    co_return std::unexpected(RpcError("SCAN_FAILED", e.what()));
  }
  std::uint64_t skipped = 0;
  json::Array links;
  // The total is the sum over the source roots: counts of 2 and 3 give skipped_broken_links 5,
  // with both roots listed separately.
  for (const auto& [label, count] : broken) {
    skipped += count;
    links.emplace_back(json::Object{{"source_root", label}, {"count", json::Value::u64(count)}});
  }
  json::Object o;
  o.push_back("scanned_at", scanned_at ? json::Value::u64(*scanned_at) : json::Value());
  o.push_back("items", std::move(items));
  o.push_back("skipped_broken_links", json::Value::u64(skipped));
  o.push_back("broken_links", std::move(links));
  o.push_back("watching", inv.watching());
  co_return json::Value(std::move(o));
}

awaitable<MethodResult> sync_set(Inventory& inv, const json::Value& params) {
  auto read = parse_params<InventorySyncSetParams>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  const bool enabled = read->enabled;
  // Taken before the identity lookup, so a sign-out during one of the awaits below shows up as a
  // changed epoch.
  const std::uint64_t epoch = inv.signin_epoch();
  auto looking = inv.identity_since(epoch);
  auto id = co_await std::move(looking);
  if (!id) co_return std::unexpected(std::move(id.error()));
  json::Object body;
  body.push_back("workspace_id", id->workspace_id);
  body.push_back("machine_id", id->machine_id);
  body.push_back("enabled", enabled);
  auto setting = inv.services().zorvick->request(zorvick::Method::Post,
                                                  "/v1/workspaces/" + zorvick::path_segment(id->workspace_id) +
                                                      "/machines/" + zorvick::path_segment(id->machine_id) +
                                                      ":set-inventory-sync",
                                                  json::Value(std::move(body)));
  auto set = co_await std::move(setting);
  // The server is changed first; if it refuses, the local switch, watch and resolver stay as they
  // were.
  if (!set) co_return std::unexpected(inventory::rpc(set.error()));
  {
    auto locking = inv.lock_state();
    auto guard = co_await std::move(locking);
    // Signed out meanwhile: the switch was the last account's, not this state's.
    if (inv.current(epoch)) inv.state().sync_enabled = enabled;
  }
  // Turning off ends here without a report: the watch stops, the archive resolver is cleared and
  // an event tells listeners.
  if (!enabled) {
    inv.unwatch();
    inv.set_archive_resolver(std::nullopt);
    inv.event(json::Object{{"kind", "sync_disabled"}});
    co_return json::Value(json::Object{{"sync_enabled", false}});
  }
  // The switch is already set at the server by now, so an error from this report does not mean
  // that the setting was undone.
  auto reporting = inv.report(true, epoch);
  auto outcome = co_await std::move(reporting);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  // A server that still refuses the report as turned off gets no watch.
  if (outcome->find("outcome")->as_string() != "sync_disabled") inv.watch(epoch);
  // The outcome's text is examined above, before the value is moved into the reply.
  co_return json::Value(json::Object{{"sync_enabled", true}, {"report", std::move(*outcome)}});
}

awaitable<MethodResult> sync_selected(Inventory& inv, const json::Value& params) {
  auto read = parse_params<SyncSelectedParams>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (read->add.empty() && read->remove.empty()) {
    co_return std::unexpected(RpcError("INVALID_ARGUMENT", "at least one of add and remove is required"));
  }
  const std::uint64_t epoch = inv.signin_epoch();
  auto looking = inv.identity_since(epoch);
  auto id = co_await std::move(looking);
  if (!id) co_return std::unexpected(std::move(id.error()));
  {
    auto locking = inv.lock_state();
    auto guard = co_await std::move(locking);
    // Comparing the optional with false matches just a switch known to be off; an unknown one goes
    // on and is settled by the report's outcome at the end.
    if (inv.state().sync_enabled == false) co_return std::unexpected(inventory::sync_off());
  }
  // The selection is merged before this request's own additions and removals are applied, and a
  // failed merge stops the call before they are noted.
  auto merging = inv.sync_selection(id->machine_id, std::nullopt, epoch);
  if (auto merged = co_await std::move(merging); !merged) co_return std::unexpected(std::move(merged.error()));
  // The deselected project items are read and written whole: on the pool.
  auto noting = rt::spawn_blocking([&] { inv.note_selection(id->machine_id, read->add, read->remove); });
  co_await std::move(noting);
  bool need_scan = false;
  {
    auto locking = inv.lock_state();
    auto guard = co_await std::move(locking);
    const InventoryState& st = inv.state();
    need_scan = !st.scanned_at;
    // A scan is needed when none is stored or an added key is missing from it. With a found and a
    // and b added, b forces a scan; removals do not.
    for (const auto& k : read->add) need_scan = need_scan || !st.found.contains(k);
  }
  if (need_scan) {
    auto scanning = inv.scan_local();
    auto scanned = co_await std::move(scanning);
    if (!scanned) co_return std::unexpected(std::move(scanned.error()));
    auto keeping = inv.keep_scan(std::move(*scanned));
    co_await std::move(keeping);
  }
  std::vector<inventory::ItemKey> skipped;
  {
    auto locking = inv.lock_state();
    auto guard = co_await std::move(locking);
    // The whole selection is written back, which at a large scale is no work for these threads.
    auto applying = rt::spawn_blocking([&] {
      InventoryState& st = inv.state();
      skipped = inventory::select::apply_selection(st.selected, st.found, read->add, read->remove);
      inv.save_selected(st);
    });
    co_await std::move(applying);
  }
  auto reporting = inv.report(false, epoch);
  auto outcome = co_await std::move(reporting);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  // The server can report sync as off even though the local check above passed. The caller then
  // gets an error, with the selection already saved here.
  if (outcome->find("outcome")->as_string() == "sync_disabled") co_return std::unexpected(inventory::sync_off());
  co_return json::Value(
      json::Object{{"report", std::move(*outcome)}, {"skipped", inventory::ItemKey::list_to_value(skipped)}});
}

awaitable<MethodResult> item_set_enabled(Inventory& inv, const json::Value& params) {
  auto read = parse_params<ItemSetEnabledParams>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  json::Object body;
  body.push_back("item_id", read->item_id);
  body.push_back("enabled", read->enabled);
  // Taken before the request so that the answer can be matched to the sign-in it was asked under.
  const std::uint64_t epoch = inv.signin_epoch();
  auto setting = inv.services().zorvick->request(
      zorvick::Method::Post, "/v1/inventory/" + zorvick::path_segment(read->item_id) + ":set-enabled",
      json::Value(std::move(body)));
  auto answer = co_await std::move(setting);
  if (!answer) co_return std::unexpected(inventory::rpc(answer.error()));
  std::optional<inventory::ItemKey> key = inventory::from_item_field(*answer);
  // An answer that does not name the item leaves it to the inventory's listing: the user's
  // choice takes effect here too, or the method says it did not.
  if (!key) {
    auto listing = inv.server_items(std::nullopt);
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    // A listing without an items array leaves the key empty and ends in the NOT_FOUND below.
    const json::Value* items = listed->find("items");
    if (items && items->is_array()) {
      for (const auto& e : items->as_array()) {
        const json::Value* id = e.find("item_id");
        if (id && id->is_string() && id->as_string() == read->item_id) {
          key = inventory::from_item_field(e);
          break;
        }
      }
    }
    // The server has already made its change at this point; the error says that this computer
    // could not follow it.
    if (!key) {
      co_return std::unexpected(
          RpcError("NOT_FOUND", "the server changed the item, but it isn't in this computer's inventory"));
    }
  }
  {
    auto locking = inv.lock_state();
    auto guard = co_await std::move(locking);
    // After a sign-out the answer is the last account's: the state and its resolver are left alone.
    if (!inv.current(epoch)) co_return std::move(*answer);
    InventoryState& st = inv.state();
    // disabled holds the exceptions, so enabling takes the key out and disabling puts it in.
    if (read->enabled) {
      st.disabled.erase(*key);
    } else {
      st.disabled.insert(*key);
    }
    // The resolver is built from the state, so this must follow the change to disabled. A switch
    // that is off or unknown leaves the resolver and the MCP items alone.
    if (st.sync_enabled == true) {
      inv.set_archive_resolver(inv.resolver(st));
      inv.refresh_mcp_items(st);
    }
  }
  co_return std::move(*answer);
}

awaitable<MethodResult> promote(Inventory& inv, const json::Value& params) {
  auto read = parse_params<PromoteParams>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // This arm does no checks of its own beyond parsing: the hook acknowledgement and secret
  // bindings go on to the inventory as received.
  auto promoting = inv.promote(read->item_id, read->acknowledge_hooks, read->secret_bindings);
  co_return co_await std::move(promoting);
}

}  // namespace

awaitable<MethodResult> inventory_call(const HelperState& state, std::string_view method, const json::Value& params) {
  // A name listed here needs its own branch below. The last call is reached by elimination, so a
  // name without a branch would run promote.
  static constexpr std::array<std::string_view, 8> kNames{
      "inventory.list",        "inventory.status",          "inventory.rescan",   "inventory.scan_results",
      "inventory.sync_set",    "inventory.sync_selected",   "inventory.item_set_enabled", "inventory.promote"};
  if (std::find(kNames.begin(), kNames.end(), method) == kNames.end()) co_return std::unexpected(unknown_method(method));
  // Tested after the name, so an unknown method is reported as unknown even when there is no
  // inventory service.
  if (!state.inventory) co_return std::unexpected(not_built(method));
  Inventory& inv = *state.inventory;
  if (method == "inventory.list") {
    auto call = list(inv, params);
    co_return co_await std::move(call);
  }
  if (method == "inventory.status") {
    auto call = status(inv);
    co_return co_await std::move(call);
  }
  // Takes nothing from params: a rescan goes directly to the inventory's report.
  if (method == "inventory.rescan") {
    auto call = inv.report(true);
    co_return co_await std::move(call);
  }
  if (method == "inventory.scan_results") {
    auto call = scan_results(inv, params);
    co_return co_await std::move(call);
  }
  if (method == "inventory.sync_set") {
    auto call = sync_set(inv, params);
    co_return co_await std::move(call);
  }
  if (method == "inventory.sync_selected") {
    auto call = sync_selected(inv, params);
    co_return co_await std::move(call);
  }
  if (method == "inventory.item_set_enabled") {
    auto call = item_set_enabled(inv, params);
    co_return co_await std::move(call);
  }
  auto call = promote(inv, params);
  co_return co_await std::move(call);
}

}  // namespace tandrel::methods
