// How far the cloud copy of a folder has moved since this computer last synced: a short
// session on the folder's file channel that introduces itself with the stored cursor and reads
// the runner's summary, and the per-folder cache of the last answer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "rt/cancel.h"
#include "sync_engine/run_types.h"

namespace sync_peek {

struct Count {
  std::uint64_t changes = 0;
  std::uint64_t deletes = 0;
  std::uint64_t bytes = 0;
  std::optional<std::vector<std::pair<std::string, std::uint64_t>>> by_session;
  friend bool operator==(const Count&, const Count&) = default;
};
// "unsupported", "cursor_expired" or "no_cursor".
struct Unknown {
  std::string reason;
  friend bool operator==(const Unknown&, const Unknown&) = default;
};
using PeekOutcome = std::variant<Count, Unknown>;

// Sends no manifest, need or change and writes nothing; its length is the caller's to bound:
// cancelling `stop` ends it at once (a "closed" failure), its connection dropped.
boost::asio::awaitable<std::expected<PeekOutcome, sync_engine::SyncError>> peek_inner(
    sync_engine::SyncRemote& remote, std::string device_id, std::string sync_folder_id, std::string cursor,
    rt::CancelToken stop = rt::CancelToken());

// Each folder's last outcome, fresh for 300 s after the instant it was taken.
class PeekCache {
 public:
  static constexpr std::int64_t kFreshMs = 300'000;

  void put(const std::string& sync_folder_id, PeekOutcome outcome, std::int64_t mono_ms);
  std::optional<PeekOutcome> fresh(const std::string& sync_folder_id, std::int64_t mono_ms) const;
  void clear(const std::string& sync_folder_id);

 private:
  mutable std::mutex m_;
  std::map<std::string, std::pair<std::int64_t, PeekOutcome>, std::less<>> entries_;
};

}  // namespace sync_peek
