// The local side of a live session on the task: watcher paths, batching into scan jobs, what a
// job found, the three-way compare after a manifest exchange, and the push of queued changes.

#include <sys/stat.h>

#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "conflict/project_path.h"
#include "logging/log.h"
#include "rt/runtime.h"
#include "sync_engine/mode_value.h"
#include "sync_engine/parked.h"
#include "sync_engine/path_tag.h"
#include "sync_engine/safe_target.h"
#include "sync_engine/scan.h"
#include "sync_live/live.h"
#include "sync_live/watcher.h"

namespace sync_live {

namespace asio = boost::asio;

namespace {

// Turns file events on this computer into scan jobs, and scan results into changes sent to the
// runner. Events gather in pending_paths_ until maybe_batch starts a job; on_job_end hands the
// findings to queue_found, which fills outgoing_, and pump moves entries from there into
// in_flight_ and sends them. Without a usable cursor, both sides first exchange full manifests and
// plan compares them with the stored base, path by path. A path already held by some change is
// parked in deferred_paths_ until that change is released, so two changes to one path do not
// overlap.
constexpr std::size_t kManifestPage = 2000;
constexpr std::size_t kMaxInFlight = 8;

// Checks whole segments, so a temporary folder anywhere in the path hides what lies below it,
// while the prefix in the middle of a name does not count.
bool has_temp_segment(std::string_view path) {
  for (std::size_t at = 0;;) {
    const std::size_t slash = path.find('/', at);
    if (path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at).starts_with(sync_engine::kTempPrefix)) {
      return true;
    }
    if (slash == std::string_view::npos) return false;
    at = slash + 1;
  }
}

// The slash added to the root keeps siblings out: with root /a/b, /a/bc/x gives nothing and /a/b/x
// gives "x". The root itself gives an empty string, which on_fs drops.
std::optional<std::string> relative_to(const std::string& absolute, const std::string& root) {
  if (root.empty()) return std::nullopt;
  if (absolute == root) return std::string();
  std::string prefix = root.back() == '/' ? root : root + "/";
  if (!absolute.starts_with(prefix)) return std::nullopt;
  return absolute.substr(prefix.size());
}

}  // namespace

void Live::on_fs(const std::string& absolute) {
  if (absolute == kRescanAll) {
    rescan_all_ = true;
    return;
  }
  // The watcher may report paths under either spelling of the folder, the root in use here or the
  // one the task was started with, so both are tried.
  auto rel = relative_to(absolute, root_.string());
  if (!rel) rel = relative_to(absolute, ctx_.root);
  if (!rel) return;
  for (char& c : *rel) {
    if (c == '\\') c = '/';
  }
  if (rel->empty() || has_temp_segment(*rel) || !conflict::validate_project_path(*rel)) return;
  pend(*rel);
}

void Live::on_fs_rel(const std::string& path) { pend(path); }

// Looks at both ends of a move, whether the change is queued, waiting for a retry, sent but
// unanswered, or coming in.
bool Live::busy(const std::string& path) const {
  auto involves = [&path](const Out& o) { return o.path == path || (o.from && *o.from == path); };
  for (const auto& o : outgoing_) {
    if (involves(o)) return true;
  }
  for (const auto& [_, o] : deferred_) {
    if (involves(o)) return true;
  }
  for (const auto& [_, o] : in_flight_) {
    if (involves(o)) return true;
  }
  for (const auto& [_, in] : incoming_) {
    if (in->file.path == path || in->file.destination() == path) return true;
  }
  return false;
}

void Live::maybe_batch() {
  // Paths keep gathering while a job runs, before the first full scan has ended and during a
  // manifest compare; nothing is lost by returning here.
  if (job_running() || !ready_ || manifest_mode_) return;
  if (rescan_all_) {
    rescan_all_ = false;
    start_job(true, std::nullopt);
    return;
  }
  if (pending_paths_.empty()) return;
  const std::int64_t t = now();
  // Waits for quiet, but not forever. With settle at 300 ms and max_settle at 2000 ms, an event
  // every 200 ms never brings quiet, so the batch leaves 2000 ms after the first event. A
  // requested flush skips both waits.
  const bool due = (last_event_at_ && t - *last_event_at_ >= ctx_.options.settle.count()) ||
                   (first_event_at_ && t - *first_event_at_ >= ctx_.options.max_settle.count()) || flush_requested_;
  if (!due) return;
  PathSet batch;
  for (const std::string& p : pending_paths_) {
    if (busy(p)) {
      deferred_paths_.insert(p);
    } else {
      batch.insert(p);
    }
  }
  pending_paths_.clear();
  first_event_at_.reset();
  last_event_at_.reset();
  if (!batch.empty()) start_job(false, std::move(batch));
}

void Live::start_job(bool full, std::optional<PathSet> paths) {
  ScanInput in;
  in.root = root_;
  in.excludes = ticket_.user_excludes;
  in.paths = std::move(paths);
  in.max_file_bytes = max_file_bytes_;
  in.rules = filter_version_;
  // Freeing a large folder's listing is work too: only the manifest compare keeps it.
  in.listing = full && manifest_mode_;
  // Here 0 is a full scan, 1 a scan of given paths and 2 no job. The new job_seq tells this job's
  // result from that of one it replaces.
  job_kind = full ? 0 : 1;
  ++job_seq;
  full_due_.reset();
  if (full) {
    // A full scan needs a copy of the whole base, so it is only parked here; run_due makes the
    // copy off the loop and then starts it.
    full_due_ = std::move(in);
    return;
  }
  in.base = base_for(base_, *in.paths);
  if (start_blocking) start_blocking(job_seq, std::move(in));
}

asio::awaitable<void> Live::run_due() {
  // plan runs on the pool but changes this object's own state, so it has to be awaited before
  // anything else here touches that state.
  if (plan_due_) {
    plan_due_ = false;
    auto planning = rt::spawn_blocking([this] { plan(); });
    co_await std::move(planning);
  }
  if (full_due_) {
    auto copying = rt::spawn_blocking([this, in = std::move(*full_due_)]() mutable {
      in.base = base_.map();
      return std::move(in);
    });
    full_due_.reset();
    ScanInput in = co_await std::move(copying);
    if (start_blocking) start_blocking(job_seq, std::move(in));
  }
}

void Live::enter_manifest_mode() {
  logging::info("sync", "live: exchanging manifests");
  manifest_mode_ = true;
  local_done_ = false;
  compare_skips_ = sync_skipped::SkipSet();
  compare_on_ = true;
  remote_manifest_.clear();
  remote_modes_.clear();
  remote_done_ = false;
  caught_up_seen_ = false;
  job_kind = 2;
  // start_job asks for a listing only if manifest_mode_ is already set, so this call stays below
  // the flags.
  start_job(true, std::nullopt);
}

asio::awaitable<Outcome> Live::on_job_end(std::expected<ScanResult, sync_engine::SyncError> result) {
  const bool full = job_kind == 0;
  job_kind = 2;
  if (!result) {
    logging::warn("sync", "live: local scan failed", {{"reason", result.error().reason()}});
    co_return LiveExit{LiveExit::Reason{"local_io"}};
  }
  // Only a full scan opens the gate in maybe_batch, since a scan of single paths says nothing
  // about the rest of the folder.
  if (full) ready_ = true;
  if (full && manifest_mode_) {
    for (const auto& [path, reason] : result->left_out) leave_out(path, reason);
    local_listing_ = std::move(result->listing);
    const sync_engine::LocalManifest empty;
    const sync_engine::LocalManifest& listing = local_listing_ ? *local_listing_ : empty;
    auto it = listing.begin();
    // The loop body runs at least once, so an empty folder still sends a frame with "done" set.
    // 4500 entries go as 2000, 2000 and 500, and only the last is marked done.
    do {
      json::Array entries;
      for (std::size_t n = 0; n < kManifestPage && it != listing.end(); ++n, ++it) {
        entries.push_back(it->second.manifest(it->first));
      }
      json::Object frame;
      frame.push_back("type", "manifest");
      frame.push_back("entries", std::move(entries));
      frame.push_back("done", it == listing.end());
      auto sending = send_value(std::move(frame));
      if (auto r = co_await std::move(sending)) co_return r;
    } while (it != listing.end());
    local_done_ = true;
    plan_due_ = true;
    co_return std::nullopt;
  }
  for (const auto& [path, reason] : result->left_out) leave_out(path, reason);
  queue_found(std::move(result->changes), full);
  co_return std::nullopt;
}

// The scan compared against a copy of the base that may have aged while it ran, so each finding is
// checked again against the base of now before it is queued.
void Live::queue_found(std::vector<Out> changes, bool full) {
  std::size_t queued = 0;
  auto base_of = [this](const std::string& p) {
    auto b = base_.find(p);
    return b == base_.end() ? std::string() : b->second.str();
  };
  for (Out& c : changes) {
    const bool path_busy = busy(c.path);
    const bool from_busy = c.from && busy(*c.from);
    if (path_busy || from_busy) {
      deferred_paths_.insert(c.path);
      if (c.from) {
        deferred_paths_.insert(*c.from);
        // Only a busy side is released by the change that holds it; the other comes back along.
        if (path_busy && !from_busy) deferred_with_[c.path].insert(*c.from);
        if (from_busy && !path_busy) deferred_with_[*c.from].insert(c.path);
      }
      continue;
    }
    switch (c.kind) {
      case Out::Kind::Put: {
        auto b = base_.find(c.path);
        // The base already holds this content, for example after an ack that came in during the
        // scan.
        if (b != base_.end() && b->second == c.sha256) continue;
        c.base_sha256 = base_of(c.path);
        break;
      }
      case Out::Kind::Move:
        // A move is valid only if the source still has the version the scan saw. Otherwise the
        // target goes up as a plain put; the contains check catches a missing source whose empty
        // hash would equal an empty base_sha256.
        if (base_of(*c.from) != c.base_sha256 || !base_.contains(*c.from)) {
          c.kind = Out::Kind::Put;
          c.from.reset();
          c.base_sha256 = base_of(c.path);
        }
        break;
      case Out::Kind::Delete:
        // A file deletion found by a path scan is held back the first time and its path scanned
        // again, so a file that is briefly gone while being replaced is not deleted remotely. Full
        // scans, folders and flushes skip this wait.
        if (!full && c.base_sha256 != sync_engine::kDirMarker && !flush_requested_) {
          if (deletes_seen_.insert(c.path).second) {
            pend(c.path);
            continue;
          }
        }
        deletes_seen_.erase(c.path);
        if (c.base_sha256 != sync_engine::kDirMarker) {
          auto b = base_.find(c.path);
          if (b == base_.end()) continue;
          c.base_sha256 = b->second.str();
        }
        break;
    }
    outgoing_.push_back(std::move(c));
    ++queued;
  }
  if (queued > 0) logging::info("sync", "live: local changes queued", {{"changes", static_cast<unsigned long>(queued)}});
}

void Live::plan() {
  // Either side finishing sets plan_due_, so the first of the two calls usually ends here and the
  // second does the work.
  if (!local_done_ || !remote_done_) return;
  sync_engine::LocalManifest listing = local_listing_ ? std::move(*local_listing_) : sync_engine::LocalManifest();
  local_listing_.reset();
  PathSet paths;
  for (const auto& [p, e] : listing) {
    if (!e.is_dir) paths.insert(p);
  }
  for (const auto& [p, v] : remote_manifest_) {
    if (v != sync_engine::kDirMarker) paths.insert(p);
  }
  for (const auto& [p, _] : base_) paths.insert(p);
  // Copies an earlier run left unreported that both sides have: sent again with their conflict,
  // whose report follows the runner's answer.
  std::map<std::string, sync_engine::ConflictInfo> unreported;
  for (sync_engine::ConflictInfo& c : parked_->held()) unreported.emplace(c.copy_path, std::move(c));
  for (const std::string& p : paths) {
    auto l = listing.find(p);
    const sync_engine::LocalEntry* L = l != listing.end() && !l->second.is_dir ? &l->second : nullptr;
    auto r = remote_manifest_.find(p);
    const std::string* R = r != remote_manifest_.end() && r->second != sync_engine::kDirMarker ? &r->second : nullptr;
    auto b = base_.find(p);
    const sync_engine::ContentId* B = b != base_.end() ? &b->second : nullptr;
    if (L) {
      // No base entry counts as changed here: the file is new to this side.
      const bool changed_here = !B || *B != L->sha256;
      if (R && *R == L->sha256) {
        base_.insert_or_assign(p, L->sha256);
        // As a full run does: agreed, and a mode that differs is named, never sent.
        if (auto m = remote_modes_.find(p); m != remote_modes_.end() && sync_engine::modes_differ(m->second, L->mode)) {
          leave_out(p, sync_skipped::kModeDiffers);
        }
        if (auto u = unreported.find(p); u != unreported.end()) {
          Out again = Out::put(p, L->sha256.str(), *R, L->size, L->mode);
          again.conflict = std::move(u->second);
          outgoing_.push_back(std::move(again));
        }
      } else if (changed_here && (!R || (B && *B == *R)) && L->size > max_file_bytes_) {
        leave_out(p, sync_skipped::kTooLarge);
      } else if (!R) {
        // A file the runner lacks is pushed only if it is new or edited here. If it still equals
        // the base, the runner is the side that dropped it, and a push would bring it back.
        if (changed_here) outgoing_.push_back(Out::put(p, L->sha256.str(), std::string(), L->size, L->mode));
      } else if (B && *B == *R) {
        // Only this side moved on from the base. When both did, no branch applies and nothing is
        // queued.
        outgoing_.push_back(Out::put(p, L->sha256.str(), *R, L->size, L->mode));
      }
    } else if (R) {
      struct ::stat st{};
      // Missing from the listing does not mean deleted: the scan may have left the path out. The
      // delete goes out only if the runner still has the base version and lstat finds nothing at
      // the path.
      if (B && *B == *R && ::lstat((root_ / p).c_str(), &st) != 0) outgoing_.push_back(Out::del(p, *R));
    } else if (B) {
      // Gone on both sides, so the base forgets it too.
      base_.erase(p);
    }
  }
  manifest_mode_ = false;
  base_dirty_ = true;
  logging::info("sync", "live: manifest compare done", {{"to_push", static_cast<unsigned long>(outgoing_.size())}});
}

asio::awaitable<Outcome> Live::pump() {
  if (!welcomed) co_return std::nullopt;
  auto taking = take_queued_changes();
  if (Outcome o = co_await std::move(taking)) co_return o;
  const std::uint64_t window = std::max<std::uint32_t>(ctx_.options.pump_batch, 1);
  // Snapshots taken ahead for the puts this round sends; a path queued twice gets one each.
  std::unordered_map<std::string, std::shared_ptr<Snapshot>> ahead;
  while (in_flight_.size() < kMaxInFlight) {
    // Once a full window has been sent, nothing more goes out until every change in flight is
    // answered; then the count starts again.
    if (pushed_ >= window) {
      if (!in_flight_.empty()) break;
      pushed_ = 0;
    }
    if (outgoing_.empty()) break;
    Out out = std::move(outgoing_.front());
    outgoing_.pop_front();
    if (out.kind == Out::Kind::Put && !out.snapshot) {
      if (!ahead.contains(out.path)) {
        // A snapshot reads and hashes the whole file: this one and those of the next puts
        // that fit in flight are taken together on the blocking pool.
        std::vector<std::string> paths{out.path};
        for (const Out& next : outgoing_) {
          // With 3 changes in flight, at most 5 snapshots are taken, this one included.
          if (paths.size() >= kMaxInFlight - in_flight_.size()) break;
          if (next.kind == Out::Kind::Put && !next.snapshot) paths.push_back(next.path);
        }
        auto taking_snapshots = rt::spawn_blocking([root = root_, paths = std::move(paths)] {
          std::vector<std::pair<std::string, std::shared_ptr<Snapshot>>> taken;
          for (const std::string& path : paths) {
            auto target = sync_engine::safe_target(root, path);
            taken.emplace_back(path, target ? take_snapshot(*target) : nullptr);
          }
          return taken;
        });
        for (auto& [path, snap] : co_await std::move(taking_snapshots)) ahead.try_emplace(std::move(path), std::move(snap));
      }
      auto found = ahead.find(out.path);
      std::shared_ptr<Snapshot> snap = std::move(found->second);
      ahead.erase(found);
      if (!snap) {
        // The file vanished or could not be read since the scan, so its path is looked at afresh
        // instead of sending a stale change.
        pend(out.path);
        continue;
      }
      if (snap->size() > max_file_bytes_) {
        logging::warn("sync", "file too large, not pushed",
                      {{"path", sync_engine::path_tag(out.path)}, {"size", static_cast<unsigned long>(snap->size())}});
        leave_out(out.path, sync_skipped::kTooLarge);
        continue;
      }
      auto b = base_.find(out.path);
      // The content is back to what the base holds. A put with a conflict still goes, because its
      // report waits for the ack.
      if (!out.conflict && b != base_.end() && b->second == snap->sha256()) continue;
      // The file may have changed since the scan, so hash and size are taken from the frozen bytes
      // that will be sent.
      out.sha256 = snap->sha256();
      out.size = snap->size();
      out.snapshot = std::move(snap);
    }
    ++pushed_;
    const std::string id = "l" + std::to_string(++next_id_);
    json::Value frame = out.frame(id);
    // The frame is built before out is moved, and the entry stands before the send, so an answer
    // finds it and busy sees the path throughout.
    in_flight_.insert_or_assign(id, std::move(out));
    auto sending = send_value(std::move(frame));
    if (auto r = co_await std::move(sending)) co_return r;
  }
  if (outgoing_.empty() && in_flight_.empty()) pushed_ = 0;
  co_return std::nullopt;
}

}  // namespace sync_live
