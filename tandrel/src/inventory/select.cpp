// The scan of the inventory, the stored scan and the selection that follows it.

#include "inventory/select.h"

#include <map>
#include <system_error>
#include <tuple>

#include "inventory/item_key_set.h"
#include "inventory/rpc.h"
#include "rt/heap.h"
#include "rt/runtime.h"
#include "store/store.h"
#include "unicode/text.h"
#include "zorvick/client.h"
#include "zorvick/request_path.h"
#include "zv_discovery/conflicts.h"
#include "zv_discovery/scan.h"

namespace inventory {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tandrel::RpcError;

namespace {

// Scans for inventory items, keeps the set of selected keys in step with what was found, and
// merges that set with the server's and the stored keys. scan_local gathers the items on the
// blocking pool and returns them; keep_scan takes such a result under the state lock and lets
// store_scan prune, extend and save the selection. sync_selection joins the server's and the
// stored keys into the state once, guarded by the sign-in count. Selected and deselected keys are
// stored under separate names per machine, and a failed read or a missing list loads as empty.
std::vector<ItemKey> load_keys(store::SharedStore& shared, const std::string& key) {
  auto guard = shared.lock();
  auto got = guard->get<std::vector<ItemKey>>(key);
  if (!got || !*got) return {};
  return std::move(**got);
}

// Writing from a set leaves the stored list in key order and without duplicates. The vector type
// must match the one load_keys asks for.
void store_keys(store::SharedStore& shared, const std::string& key, const std::set<ItemKey>& keys) {
  auto guard = shared.lock();
  (void)guard->put(key, std::vector<ItemKey>(keys.begin(), keys.end()));
}

// Counts found items outside the selection; selected keys that were not found add nothing. Found
// A, B, C with B and D selected gives 2.
std::size_t unselected(const FoundMap& found, const std::set<ItemKey>& selected) {
  std::size_t n = 0;
  for (const auto& [key, f] : found) n += selected.contains(key) ? 0 : 1;
  return n;
}

}  // namespace

namespace select {

std::string key_selected(std::string_view machine_id) { return "inventory.selected." + std::string(machine_id); }
std::string key_deselected(std::string_view machine_id) {
  return "inventory.deselected." + std::string(machine_id);
}

std::set<ItemKey> present_keys(const json::Value& answer, std::string_view machine_id) {
  std::set<ItemKey> out;
  const json::Value* items = answer.find("items");
  if (items == nullptr || !items->is_array()) return out;
  for (const auto& e : items->as_array()) {
    // Only a string that differs drops an entry. One without "machine_id" or "status" passes both
    // tests, so a status of "removed" is left out while a missing or null status counts as
    // present.
    if (const json::Value* m = e.find("machine_id"); m && m->is_string() && m->as_string() != machine_id) continue;
    if (const json::Value* s = e.find("status"); s && s->is_string() && s->as_string() != "present") continue;
    // Entries that yield no key are passed over, and repeated keys collapse in the set.
    if (auto key = from_item_field(e)) out.insert(std::move(*key));
  }
  return out;
}

// Removals run last, so a key in both lists ends unselected. The returned keys keep the order and
// repeats of `add`. A key that is already selected but not found is returned as skipped and still
// stays selected.
std::vector<ItemKey> apply_selection(std::set<ItemKey>& selected, const FoundMap& found,
                                     const std::vector<ItemKey>& add, const std::vector<ItemKey>& remove) {
  std::vector<ItemKey> skipped;
  for (const auto& k : add) {
    if (found.contains(k)) {
      selected.insert(k);
    } else {
      skipped.push_back(k);
    }
  }
  // Removal does not ask whether the key was found, so keys of vanished items can be cleared too.
  for (const auto& k : remove) selected.erase(k);
  return skipped;
}

Keyed to_report(const FoundMap& found, const std::set<ItemKey>& selected, std::size_t limit) {
  Keyed out;
  // The first pass takes everything outside projects, the second the project items. With a limit
  // of 3, two own items and four project items, both own items and the first project item are
  // taken.
  for (const bool project : {false, true}) {
    for (const auto& [key, f] : found) {
      // Tested before each insertion, so a limit of 0 gives an empty result.
      if (out.size() >= limit) return out;
      if (key.scope.starts_with("project:") == project && selected.contains(key)) out.emplace(key, f.item);
    }
  }
  return out;
}

// Walks the tree with an explicit stack and adds up file sizes. Entries that cannot be read are
// passed over, so the result can be a partial sum; a missing path, or one that is a plain file,
// gives 0.
std::uint64_t dir_size(const fs::path& path, std::size_t file_limit) {
  std::error_code ec;
  // The root itself may be a link and is resolved here; links below it are not followed.
  fs::path root = fs::canonical(path, ec);
  if (ec) return 0;
  std::uint64_t total = 0;
  std::size_t files = 0;
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // This describes the link and not its target, so a link is neither a file nor a directory
      // below. That keeps link cycles from looping the walk and linked files from being counted.
      auto st = it->symlink_status(ec);
      if (ec) continue;
      if (fs::is_regular_file(st)) {
        auto size = it->file_size(ec);
        if (ec) continue;
        total += size;
        // Reaching the limit ends the walk with the sum so far. Directories do not count towards
        // it.
        if (++files >= file_limit) return total;
      } else if (fs::is_directory(st)) {
        stack.push_back(it->path());
      }
    }
  }
  return total;
}

std::vector<ScanRow> scan_rows(const FoundMap& found, const Keyed& reported, const std::set<ItemKey>& selected) {
  std::vector<ScanRow> rows;
  std::vector<const InventoryItem*> chosen;
  std::vector<std::size_t> positions;
  for (const auto& [key, f] : found) {
    ScanRow r;
    r.key = key;
    r.source_root = f.item.source_root;
    // File names can hold bytes that are not valid UTF-8, and the row's path is text.
    r.path = unicode::utf8_lossy(f.path.native());
    r.origin = key.family;
    // Only these two kinds are measured; the others keep an empty size. Each measurement walks the
    // disk, so the call takes time in proportion to the files found.
    if (key.kind == "skill" || key.kind == "plugin") r.size = dir_size(f.path, 10'000);
    r.description = f.item.description;
    r.has_hooks = f.item.has_hooks;
    r.has_plaintext_secret = f.item.has_plaintext_secret;
    r.reported = reported.contains(key);
    // A reported item shows as selected even when its key is missing from the selection.
    r.selected = r.reported || selected.contains(key);
    if (key.kind != "mcp") r.fingerprint = f.item.real_digest;
    // `chosen` and `positions` grow together: entry i of one belongs to entry i of the other. The
    // position is taken before the row is pushed, so it is the index the row is about to get. With
    // rows 0 and 2 selected, positions are 0 and 2, and shadows for index 1 land on row 2.
    if (r.selected) {
      chosen.push_back(&f.item);
      positions.push_back(rows.size());
    }
    rows.push_back(std::move(r));
  }
  auto shadows = zv_discovery::conflicts::skill_shadows(chosen, zv_discovery::conflicts::builtin_harness_families());
  for (auto& [i, list] : shadows) rows[positions[i]].shadowed_by = std::move(list);
  return rows;
}

}  // namespace select

namespace projects {

// Project items listed here are the ones store_scan must not select again by itself;
// note_selection maintains the list.
std::set<ItemKey> load_deselected(store::SharedStore& store, std::string_view machine_id) {
  auto keys = load_keys(store, select::key_deselected(machine_id));
  return {keys.begin(), keys.end()};
}

std::string key_replica(std::string_view machine_id, std::string_view project_id) {
  return "inventory.replica." + std::string(machine_id) + "." + std::string(project_id);
}

}  // namespace projects

namespace {

// The scan output keyed, each item with the path of its hit.
ScanResult keyed_scan(zv_discovery::ScanOutput out) {
  // Hits are indexed by full key and again without the family. emplace keeps the first hit when
  // several share a key.
  std::map<ItemKey, fs::path> by_key;
  std::map<std::tuple<std::string, std::string, std::string>, fs::path> by_name;
  for (const auto& hit : out.hits) {
    const ItemKey& k = hit.item.key;
    by_key.emplace(k, hit.path);
    by_name.emplace(std::tuple(k.kind, k.scope, k.name), hit.path);
  }
  ScanResult result;
  result.broken_links = std::move(out.broken_links);
  for (auto& [key, item] : zv_helper::inventory::keyed(out.items)) {
    fs::path path;
    // The exact key wins; otherwise a hit that differs only in family lends its path. With
    // neither, the item is kept with an empty path.
    if (auto a = by_key.find(key); a != by_key.end()) {
      path = a->second;
    } else if (auto b = by_name.find(std::tuple(key.kind, key.scope, key.name)); b != by_name.end()) {
      path = b->second;
    }
    result.found.emplace(key, Found{std::move(item), std::move(path)});
  }
  return result;
}

}  // namespace

asio::awaitable<std::expected<ScanResult, RpcError>> Inventory::scan_local() {
  // The job runs on another thread, so it gets its own copies of the families and roots.
  auto families = families_;
  ScanRoots roots = ctx();
  try {
    // Everything a scan of any size costs, keying included, stays off the request threads.
    auto scanning = rt::spawn_blocking([families = std::move(families), roots, digests = digests_] {
      ScanResult result = keyed_scan(
          zv_discovery::scan::scan(families, roots, zv_discovery::Registry::with_defaults(), digests.get()));
      rt::hand_back_heap();
      return result;
    });
    co_return co_await std::move(scanning);
  } catch (const std::exception& e) {
    co_return std::unexpected(RpcError("SCAN_FAILED", e.what()));
  }
}

// Expects the state lock to be held, as keep_scan does, and belongs on a blocking thread because
// it reads and writes the store.
void Inventory::store_scan(InventoryState& st, ScanResult scan) {
  st.broken_links = std::move(scan.broken_links);
  const std::size_t before = st.selected.size();
  // Keys that are no longer found leave the selection before project items are added.
  std::erase_if(st.selected, [&](const ItemKey& k) { return !scan.found.contains(k); });
  if (st.machine_id) {
    bool added = false;
    auto deselected = projects::load_deselected(*s_.store, *st.machine_id);
    for (const auto& [key, f] : scan.found) {
      // Project items are selected by default unless the user turned them off; other items are
      // left as they were.
      if (!key.scope.starts_with("project:") || deselected.contains(key)) continue;
      // The insert stands left of the "or" so that it runs for every item; the other way round,
      // nothing more would be inserted after the first addition.
      added = st.selected.insert(key).second || added;
    }
    // Size alone would miss a swap: with five keys, one pruned and one added, the size is five
    // again, and only `added` shows the change.
    if (added || st.selected.size() != before) save_selected(st);
  }
  // Must run before the found items are replaced. It sets the old items against the updated
  // selection, so the two counts differ only through what was found. Old items A and B, new items
  // A, B and C, with A selected, give 1 and 2, and an event carrying 2.
  const std::size_t old_count = unselected(st.found, st.selected);
  st.found = std::move(scan.found);
  st.scanned_at = now_ms();
  const std::size_t new_count = unselected(st.found, st.selected);
  if (old_count != new_count) {
    json::Object e;
    e.push_back("kind", "scan_updated");
    e.push_back("unreported", json::Value::u64(new_count));
    event(std::move(e));
  }
}

asio::awaitable<void> Inventory::keep_scan(ScanResult scan) {
  auto locking = lock_state();
  auto guard = co_await std::move(locking);
  // The guard stays in this coroutine until the job ends, so the pool thread can change the state
  // while other holders of the lock wait.
  auto storing = rt::spawn_blocking([this, scan = std::move(scan)]() mutable {
    store_scan(state_, std::move(scan));
    rt::hand_back_heap();
  });
  co_await std::move(storing);
}

void Inventory::save_selected(const InventoryState& st) {
  // The storage name needs the machine id; without one the selection lives in memory only.
  if (!st.machine_id) return;
  store_keys(*s_.store, select::key_selected(*st.machine_id), st.selected);
}

asio::awaitable<std::expected<void, RpcError>> Inventory::sync_selection(std::string machine_id,
                                                                         std::optional<json::Value> answer,
                                                                         std::optional<std::uint64_t> epoch) {
  // A caller that began its work earlier passes the count it saw then, so a sign-out since that
  // moment is noticed.
  const std::uint64_t signin = epoch.value_or(signin_epoch());
  std::string workspace;
  {
    // The lock covers only these checks and the workspace read. It is free during the request and
    // the key loading, which is why both checks are repeated afterwards.
    auto locking = lock_state();
    auto guard = co_await std::move(locking);
    if (!current(signin)) co_return std::unexpected(signed_out());
    if (state_.selection_synced) co_return std::expected<void, RpcError>{};
    workspace = state_.workspace_id.value_or("");
  }
  if (!answer) {
    auto asking = s_.zorvick->request(zorvick::Method::Get, "/v1/inventory?workspace_id=" +
                                                                zorvick::query_value(workspace) +
                                                                "&machine_id=" + zorvick::query_value(machine_id));
    auto got = co_await std::move(asking);
    if (!got) co_return std::unexpected(rpc(got.error()));
    answer = std::move(*got);
  }
  // A machine's items run to tens of thousands, and the selection is read and written whole: the
  // blocking pool does both while this task waits.
  auto keying = rt::spawn_blocking([store = s_.store, answer = std::move(*answer), machine_id] {
    std::set<ItemKey> keys = select::present_keys(answer, machine_id);
    // A union: a key missing from the server's answer or from the store is not removed by that.
    for (auto& k : load_keys(*store, select::key_selected(machine_id))) keys.insert(std::move(k));
    return keys;
  });
  std::set<ItemKey> keys = co_await std::move(keying);
  auto locking = lock_state();
  auto guard = co_await std::move(locking);
  // The ended sign-in's selection stays out of the next account's state.
  if (!current(signin)) co_return std::unexpected(signed_out());
  // Another call may have finished the merge while the lock was free; these keys are then dropped.
  if (!state_.selection_synced) {
    auto merging = rt::spawn_blocking([this, keys = std::move(keys)]() mutable {
      state_.selected.merge(keys);
      state_.selection_synced = true;
      save_selected(state_);
    });
    co_await std::move(merging);
  }
  co_return std::expected<void, RpcError>{};
}

void Inventory::note_selection(const std::string& machine_id, const std::vector<ItemKey>& add,
                               const std::vector<ItemKey>& remove) {
  std::set<ItemKey> d = projects::load_deselected(*s_.store, machine_id);
  const std::set<ItemKey> before = d;
  for (const auto& k : remove) {
    // Only project keys are remembered, since store_scan selects only those by itself.
    if (k.scope.starts_with("project:")) d.insert(k);
  }
  for (const auto& k : add) d.erase(k);
  // Skips the store write when nothing changed, for instance when only items outside projects were
  // removed.
  if (d != before) store_keys(*s_.store, select::key_deselected(machine_id), d);
}

}  // namespace inventory
