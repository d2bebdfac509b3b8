// The live base's noted changes and the folder's writer of base, cursor and skipped paths.

#include "sync_live/live_base.h"

#include "rt/once_cell.h"
#include "rt/runtime.h"
#include "sync_engine/skipped_store.h"

namespace sync_live {

// Writes to the map note each touched path in a set, and take_changes turns that set into a batch
// of current values. BaseWriter merges batches, cursor and skipped paths into one pending record,
// and a drain on the blocking pool stores it until nothing is pending. `scheduled_` keeps the
// queue calls from starting a second drain, `m_` guards the pending record, and `write_m_` lets
// one drain at a time take and store a batch, so a later batch can't overtake an earlier one.
void TrackedBase::insert_or_assign(std::string path, sync_engine::ContentId content) {
  changed_.insert(path);
  map_.insert_or_assign(std::move(path), std::move(content));
}

void TrackedBase::erase(std::string_view path) {
  auto it = map_.find(path);
  if (it == map_.end()) return;
  // Noted before the erase, because `it->first` ends with the entry.
  changed_.insert(it->first);
  map_.erase(it);
}

TrackedBase::const_iterator TrackedBase::erase(const_iterator at) {
  changed_.insert(at->first);
  return map_.erase(at);
}

BaseChanges TrackedBase::take_changes() {
  BaseChanges out;
  for (auto& path : changed_) {
    auto it = map_.find(path);
    // A path written and then erased before this call gives one entry with no content; the set is
    // sorted, so the end is the right hint.
    out.emplace_hint(out.end(), path, it == map_.end() ? std::nullopt : std::optional<std::string>(it->second.str()));
  }
  changed_.clear();
  return out;
}

BaseWriter::BaseWriter(std::shared_ptr<store::SharedStore> store, std::string sync_folder_id)
    : store_(std::move(store)), id_(std::move(sync_folder_id)) {}

void BaseWriter::queue(BaseChanges changes, std::optional<std::uint64_t> cursor,
                       std::function<void()> then) {
  {
    std::lock_guard lock(m_);
    for (auto& [path, content] : changes) pending_.changes.insert_or_assign(path, std::move(content));
    if (cursor) pending_.cursor = cursor;
    if (then) pending_.then.push_back(std::move(then));
  }
  start();
}

void BaseWriter::queue_skipped(sync_skipped::SkipSet set) {
  {
    std::lock_guard lock(m_);
    pending_.skipped = std::move(set);
  }
  start();
}

void BaseWriter::start() {
  {
    std::lock_guard lock(m_);
    // The drain already scheduled looks at `pending_` again before it stops, so it picks this work
    // up.
    if (scheduled_) return;
    scheduled_ = true;
  }
  rt::start_blocking([self = shared_from_this()] {
    self->drain();
    return true;
  });
}

void BaseWriter::drain() {
  std::vector<std::function<void()>> done;
  {
    std::lock_guard writing(write_m_);
    for (bool ok = true; ok;) {
      Pending batch;
      {
        std::lock_guard lock(m_);
        if (pending_.empty()) {
          // Cleared under the lock that found `pending_` empty; otherwise work queued in between
          // would see a drain scheduled and be left lying.
          scheduled_ = false;
          break;
        }
        batch = std::move(pending_);
        pending_ = Pending();
      }
      if (!batch.changes.empty() || batch.cursor) ok = persist(*store_, id_, batch.changes, batch.cursor);
      if (batch.skipped) sync_skipped::save(*store_, id_, *batch.skipped);
      for (auto& then : batch.then) done.push_back(std::move(then));
      if (!ok) {
        // Kept for the next write, under whatever was queued since; a cursor queued since
        // covers these changes too.
        std::lock_guard lock(m_);
        // Newer values win: if a.txt failed with digest 1 and was queued since with digest 2, then
        // 2 stays.
        for (auto& [path, content] : batch.changes) pending_.changes.try_emplace(path, std::move(content));
        if (!pending_.cursor) pending_.cursor = batch.cursor;
        scheduled_ = false;
      }
    }
  }
  // Runs with neither mutex held, so a callback may queue again and holds up no other write.
  for (auto& then : done) then();
}

boost::asio::awaitable<void> BaseWriter::written() {
  // Drains without asking `scheduled_`: taking `write_m_` also waits out a batch that another
  // drain is storing.
  auto draining = rt::spawn_blocking([self = shared_from_this()] { self->drain(); });
  co_await std::move(draining);
}

}  // namespace sync_live
