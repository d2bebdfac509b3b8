// A live folder's base as the task holds it, keeping note of the paths changed since it was last
// stored, and the folder's one writer that stores those changes on the blocking pool, in order.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"
#include "sync/skip_set.h"
#include "sync_engine/plan.h"
#include "sync_engine/state.h"

namespace sync_live {

// The map's reading side as it is, and its writes each noting the path they touched; values are
// only ever changed through these writes.
class TrackedBase {
 public:
  using const_iterator = sync_engine::SyncBase::const_iterator;

  TrackedBase() = default;
  explicit TrackedBase(sync_engine::SyncBase base) : map_(std::move(base)) {}

  const sync_engine::SyncBase& map() const { return map_; }
  operator const sync_engine::SyncBase&() const { return map_; }

  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  const_iterator find(std::string_view path) const { return map_.find(path); }
  const_iterator lower_bound(std::string_view path) const { return map_.lower_bound(path); }
  bool contains(std::string_view path) const { return map_.contains(path); }
  std::size_t size() const { return map_.size(); }

  void insert_or_assign(std::string path, sync_engine::ContentId content);
  void erase(std::string_view path);
  const_iterator erase(const_iterator at);

  // What changed since the last call: each noted path with its content now (none when gone).
  BaseChanges take_changes();
  bool changed() const { return !changed_.empty(); }

 private:
  sync_engine::SyncBase map_;
  std::set<std::string, std::less<>> changed_;
};

// Stores a folder's base changes, its cursor and its skipped paths, one write at a time on the
// blocking pool: what is queued while a write runs goes together in the next. A write that fails
// keeps its changes for the next one, under anything newer.
class BaseWriter : public std::enable_shared_from_this<BaseWriter> {
 public:
  BaseWriter(std::shared_ptr<store::SharedStore> store, std::string sync_folder_id);

  // `then` runs (on the pool) once everything queued up to this call has been written or has
  // failed; a cursor of none leaves the queued or stored one.
  void queue(BaseChanges changes, std::optional<std::uint64_t> cursor,
             std::function<void()> then = {});
  void queue_skipped(sync_skipped::SkipSet set);
  // Waits until everything queued so far has been written or has failed.
  boost::asio::awaitable<void> written();

 private:
  struct Pending {
    BaseChanges changes;
    std::optional<std::uint64_t> cursor;
    std::optional<sync_skipped::SkipSet> skipped;
    std::vector<std::function<void()>> then;
    bool empty() const { return changes.empty() && !cursor && !skipped && then.empty(); }
  };
  void start();
  void drain();

  const std::shared_ptr<store::SharedStore> store_;
  const std::string id_;
  std::mutex write_m_;  // held by the one drain that writes; never across anything but the store
  std::mutex m_;
  Pending pending_;
  bool scheduled_ = false;
};

}  // namespace sync_live
