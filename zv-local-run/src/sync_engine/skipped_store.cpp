// Stored skipped paths, the report list, and the process-wide table of reports in flight.

#include "sync_engine/skipped_store.h"

#include <map>
#include <mutex>

#include "json/value.h"
#include "logging/log.h"
#include "rt/runtime.h"
#include "sync_engine/run_types.h"

namespace sync_skipped {

namespace {

std::string key_set(std::string_view id) { return "sync_skipped:" + std::string(id); }
std::string key_reported(std::string_view id) { return "sync_skipped_reported:" + std::string(id); }

std::optional<SkipReason> reason_of(std::string_view word) {
  if (word == "windows_invalid_name") return SkipReason::WindowsInvalidName;
  if (word == "case_collision") return SkipReason::CaseCollision;
  return std::nullopt;
}

struct Row {
  std::uint64_t generation = 0;
  std::uint32_t in_flight = 0;
};
std::mutex table_m;
std::map<std::string, Row, std::less<>> table;

}  // namespace

std::vector<SkippedPath> report_list(const SkipSet& set) {
  std::vector<SkippedPath> out;
  std::size_t total = 0;
  for (const auto& [path, reason] : set.entries()) {
    if (path.empty() || path.size() > 1024 || reason.empty()) continue;
    // Only the two reasons the server knows can be written as a record; the paths a run left
    // out for other reasons are named to the desktop alone.
    auto r = reason_of(reason);
    if (!r) continue;
    ++total;
    if (out.size() < 100) out.push_back(SkippedPath{path, *r});
  }
  if (total > 100) {
    logging::info("sync", "skipped paths: more than the report limit, reporting the first ones by path order",
                  {{"total", static_cast<unsigned long>(total)}, {"reported", 100}});
  }
  return out;
}

std::optional<std::vector<SkippedPath>> report_field(const SkipSet& set, bool reported_before) {
  auto list = report_list(set);
  if (list.empty() && !reported_before) return std::nullopt;
  return list;
}

void mark_reported(store::SharedStore& store, std::string_view id, bool reported) {
  auto locked = store.lock();
  (void)locked->put(key_reported(id), reported);
}

bool reported_nonempty(store::SharedStore& store, std::string_view id) {
  auto locked = store.lock();
  auto got = locked->get<json::Value>(key_reported(id));
  return got && *got && (*got)->is_bool() && (*got)->as_bool();
}

SkipSet load(store::SharedStore& store, std::string_view id) {
  SkipSet set;
  auto locked = store.lock();
  auto got = locked->get<json::Value>(key_set(id));
  if (!got || !*got || !(*got)->is_object()) return set;
  for (const auto& [path, reason] : (*got)->as_object()) {
    if (!reason.is_string()) return SkipSet();
    set.insert(path, reason.as_string());
  }
  return set;
}

void save(store::SharedStore& store, std::string_view id, const SkipSet& set) {
  json::Object o;
  for (const auto& [path, reason] : set.entries()) o.push_back(path, reason);
  auto locked = store.lock();
  if (auto r = locked->put(key_set(id), json::Value(std::move(o))); !r) {
    logging::warn("sync", "skipped paths not saved: " + r.error().message);
  }
}

SkipReport begin_report(store::SharedStore& store, std::string_view id, const std::vector<SkippedPath>& list) {
  std::lock_guard lock(table_m);
  Row& row = table[std::string(id)];
  if (!list.empty()) {
    ++row.generation;
    ++row.in_flight;
    mark_reported(store, id, true);
  }
  return SkipReport{std::string(id), row.generation, !list.empty()};
}

void finish_report(store::SharedStore& store, SkipReport report, bool succeeded) {
  std::lock_guard lock(table_m);
  Row& row = table[report.sync_folder_id];
  if (report.nonempty) {
    if (row.in_flight > 0) --row.in_flight;
  } else if (succeeded && row.generation == report.generation && row.in_flight == 0) {
    mark_reported(store, report.sync_folder_id, false);
  }
}

boost::asio::awaitable<void> after_full_run(std::shared_ptr<store::SharedStore> store, std::string id,
                                            std::shared_ptr<sync_engine::SyncRemote> remote, SkipSet set) {
  // Each step below writes the store (a synced commit): on the blocking pool.
  auto saving = rt::spawn_blocking([&] {
    save(*store, id, set);
    return report_field(set, reported_nonempty(*store, id));
  });
  auto list = co_await std::move(saving);
  if (!list) co_return;
  auto beginning = rt::spawn_blocking([&] { return begin_report(*store, id, *list); });
  SkipReport report = co_await std::move(beginning);
  auto reporting = remote->report_skipped(*list);
  auto r = co_await std::move(reporting);
  if (!r) logging::info("sync", "skipped paths not reported", {{"reason", r.error().reason()}});
  auto finishing = rt::spawn_blocking([&] { finish_report(*store, std::move(report), r.has_value()); });
  co_await std::move(finishing);
}

}  // namespace sync_skipped
