// A folder's skipped paths kept in the store, the list reported to the server, and the rule
// that clears an earlier report with an empty list only when no newer one may stand.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"
#include "sync/skip_set.h"
#include "sync/skipped_path.h"

namespace sync_engine {
class SyncRemote;
}

namespace sync_skipped {

// The first 100 reportable entries (path of 1 to 1,024 bytes, a reason the server knows) in
// path order.
std::vector<SkippedPath> report_list(const SkipSet& set);
// The list when it is not empty or a non-empty list was reported before; else no report.
std::optional<std::vector<SkippedPath>> report_field(const SkipSet& set, bool reported_before);

struct SkipReport {
  std::string sync_folder_id;
  std::uint64_t generation = 0;
  bool nonempty = false;
};
SkipReport begin_report(store::SharedStore& store, std::string_view sync_folder_id,
                        const std::vector<SkippedPath>& list);
void finish_report(store::SharedStore& store, SkipReport report, bool succeeded);

void mark_reported(store::SharedStore& store, std::string_view sync_folder_id, bool reported);
bool reported_nonempty(store::SharedStore& store, std::string_view sync_folder_id);
SkipSet load(store::SharedStore& store, std::string_view sync_folder_id);
void save(store::SharedStore& store, std::string_view sync_folder_id, const SkipSet& set);

// Stores the set of a full run and reports it when a report is due.
boost::asio::awaitable<void> after_full_run(std::shared_ptr<store::SharedStore> store, std::string sync_folder_id,
                                            std::shared_ptr<sync_engine::SyncRemote> remote, SkipSet set);

}  // namespace sync_skipped
