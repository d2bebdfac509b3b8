// One live channel session of a folder: the per-connection record and its handlers for the
// runner's frames, the runner's changes, the local scan results and the push of local changes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "chan/link.h"
#include "json/value.h"
#include "net/proxy_route.h"
#include "rt/clock.h"
#include "sync/skip_set.h"
#include "sync_engine/plan.h"
#include "sync_engine/run_types.h"
#include "sync_engine/session.h"
#include "sync_live/cursor_track.h"
#include "sync_live/live_base.h"
#include "sync_live/live_out.h"
#include "sync_live/live_sync.h"
#include "sync_live/local_changes.h"

namespace sync_live {

// How a session or a channel open ended.
struct LiveExit {
  struct CloseCode {
    std::uint16_t code = 1006;
  };
  struct Reconnect {
    std::optional<std::chrono::milliseconds> delay;  // none: the back-off delay
  };
  struct Reason {
    std::string reason;
  };
  struct Requested {
    std::uint8_t what = 0;  // 0 tier-A only, 1 pause, 2 compare again
  };
  struct Stopped {};
  std::variant<CloseCode, Reconnect, Reason, Requested, Stopped> v;
};
using Outcome = std::optional<LiveExit>;

// The refused open's code → how the folder task goes on.
LiveExit open_failure(std::string_view code);

// What the folder task runs with besides its arguments.
struct LiveEnv {
  std::shared_ptr<rt::Clock> clock = rt::system_clock();
  std::shared_ptr<const proxy::Resolver> route;  // the process-wide route when unset
};

// One incoming file transfer.
struct In {
  sync_engine::In file;
  std::string origin;
  std::optional<std::string> session;
};

class Live {
 public:
  Live(const FolderTaskArgs& args, std::shared_ptr<rt::Clock> clock, std::filesystem::path root, const sync_engine::ChannelTicket& ticket,
       TrackedBase& base, CursorTrack& track, bool resume, std::optional<rt::Sender<Cmd>> cmd,
       std::shared_ptr<BaseWriter> writer);

  // The opening frames on `link`: nothing once they went out, else how the session ends.
  boost::asio::awaitable<Outcome> open(chan::Link& link);

  boost::asio::awaitable<Outcome> on_text(const std::string& text);
  boost::asio::awaitable<Outcome> on_data(std::string_view frame);
  boost::asio::awaitable<Outcome> on_tick();
  boost::asio::awaitable<Outcome> on_job_end(std::expected<ScanResult, sync_engine::SyncError> result);
  boost::asio::awaitable<Outcome> pump();
  // Work that grows with the folder, left due by the last event: the three-way compare, and the
  // copy of the base a full scan takes. It runs on the blocking pool while the session waits, so
  // the loop's thread goes on with every other task; nothing else touches the session meanwhile.
  boost::asio::awaitable<void> run_due();
  void on_fs(const std::string& absolute);
  void on_fs_rel(const std::string& path);
  void maybe_batch();
  void update_state();
  void emit_activity(bool force);
  void persist_now();
  // Ends the session's own state: transfers and their temporaries, flush waiters.
  void finish();

  void request_flush(FlushReply reply);
  void request(std::uint8_t what) { exit_request = what; }
  std::optional<std::uint8_t> exit_request;

  bool welcomed = false;
  bool settled = false;
  std::int64_t last_rx = 0;

  // Starts a scan job; its end comes back through `job_done` with the job's number.
  std::function<void(std::uint64_t job, ScanInput input)> start_blocking;
  std::uint64_t job_seq = 0;
  bool job_running() const { return job_kind != 2; }

 private:
  struct Activity {
    std::deque<std::string> recent;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    bool dirty = false;
  };

  boost::asio::awaitable<Outcome> send_value(json::Value v);
  // Every send waits under the idle time-out for the runner to take it, and the folder's
  // cancel token; `unsent` is the session's end after one that did not go out.
  chan::SendTimers send_timers() const;
  static Outcome unsent(chan::SendEnd end);
  boost::asio::awaitable<Outcome> reject_checksum(const std::string& id);
  boost::asio::awaitable<Outcome> reply(const std::string& id, std::optional<std::string> code,
                                        std::optional<std::string> current);
  boost::asio::awaitable<Outcome> on_welcome(const json::Object& f);
  void on_manifest(const json::Object& f);
  boost::asio::awaitable<Outcome> on_ack(const json::Object& f);
  boost::asio::awaitable<Outcome> on_need(const json::Object& f);
  boost::asio::awaitable<Outcome> stream(const std::string& id, const Out& out, std::uint64_t offset);
  void on_rejected(Out out, const std::string& code, std::optional<std::uint64_t> retry_ms);
  boost::asio::awaitable<void> report(sync_engine::ConflictInfo info);
  // `queued`: a change that waited for the window, whose cursor is already in the book.
  boost::asio::awaitable<Outcome> on_change(const json::Value& frame, bool queued = false);
  boost::asio::awaitable<Outcome> take_queued_changes();
  boost::asio::awaitable<Outcome> on_put(const std::string& id, const json::Value& frame, const std::string& path,
                                         const std::string& origin, const std::string* session);
  boost::asio::awaitable<Outcome> on_delete(const std::string& id, const json::Object& f, const std::string& path,
                                            const std::string& origin);
  boost::asio::awaitable<Outcome> on_move(const std::string& id, const json::Object& f, const std::string& path,
                                          const std::string* from, const std::string& origin);
  boost::asio::awaitable<Outcome> land(const std::string& id, std::unique_ptr<In> in);
  // Drops a transfer on the blocking pool: its temporary's close and removal wait on the disk.
  static void end_off_loop(std::unique_ptr<In> in);
  void move_base(const std::string& from, const std::string& to, const std::string& v);
  std::optional<std::string> pick_copy_path(const std::string& path, const conflict::CopyStamp& stamp) const;
  std::function<bool(const std::string&)> copy_taken() const;
  void keep_local_copy(const sync_engine::In& t, const std::string& copy_name,
                       const std::optional<sync_engine::KeptCopy>& kept);
  void enter_manifest_mode();
  void start_job(bool full, std::optional<PathSet> paths);
  void plan();
  void save_skipped();
  bool busy(const std::string& path) const;
  void count(Direction direction, const std::string& origin, const std::string& path, std::uint64_t bytes);
  void release(const Out& out);
  void release_path(const std::string& path);
  void note_refusal(const std::string& path, sync_engine::TargetError kind);
  void clear_skipped(const std::string& path);
  // Records a path this folder leaves out, and names it to the desktop once it is new.
  void leave_out(const std::string& path, std::string_view reason);
  void queue_found(std::vector<Out> changes, bool full);
  void pend(const std::string& path);
  std::int64_t now() const { return clock_.mono_ms(); }
  bool settled_now() const;

  const FolderTaskArgs& ctx_;
  // The folder's parked versions and unreported conflict copies.
  std::shared_ptr<sync_engine::ParkBook> parked_;
  std::shared_ptr<rt::Clock> clock_ptr_;
  rt::Clock& clock_;
  std::filesystem::path root_;
  const sync_engine::ChannelTicket& ticket_;
  TrackedBase& base_;
  CursorTrack& track_;
  std::shared_ptr<BaseWriter> writer_;  // none without a store
  std::optional<rt::Sender<Cmd>> cmd_;
  chan::Link* link_ = nullptr;
  chan::ControlFrames control_;

  filter_rules::FilterHello filter_hello_;
  std::uint32_t filter_version_;
  sync_skipped::SkipSet skipped_;
  bool compare_on_ = false;
  sync_skipped::SkipSet compare_skips_;
  // Left out since the last notices went to the desktop.
  sync_skipped::SkipSet left_news_;
  std::deque<Out> outgoing_;
  std::vector<std::pair<std::int64_t, Out>> deferred_;
  std::unordered_map<std::string, Out> in_flight_;
  std::unordered_map<std::string, std::unique_ptr<In>> incoming_;
  // Changes that came while the window of files in flight was full, in their order: each file
  // in flight holds two descriptors, so any number of announced files lands with a few.
  std::deque<json::Value> queued_changes_;
  std::vector<FlushReply> flush_waiters_;
  std::optional<sync_engine::LocalManifest> local_listing_;
  std::map<std::string, std::string> remote_manifest_;
  std::map<std::string, std::uint32_t> remote_modes_;  // of the runner's files that carry one
  PathSet pending_paths_;
  PathSet deferred_paths_;
  // The untouched side of a move held back for its busy side: it comes back with that side.
  std::map<std::string, PathSet, std::less<>> deferred_with_;
  PathSet deletes_seen_;
  PathSet rejected_paths_;
  std::deque<std::string> kept_local_;
  std::uint64_t kept_local_count_ = 0;
  std::map<std::pair<Direction, std::string>, Activity> activity_;
  std::uint8_t job_kind = 2;  // 0 full, 1 batch, 2 none
  std::optional<ScanInput> full_due_;  // a full scan waiting for its copy of the base
  bool plan_due_ = false;
  bool rescan_all_ = false;
  std::optional<std::int64_t> first_event_at_, last_event_at_, reported_at_;
  std::int64_t activity_at_, pinged_at_, persisted_at_;
  std::uint64_t pushed_ = 0;
  std::uint64_t chunk_bytes_ = sync_engine::kDefaultChunk;
  std::uint64_t max_file_bytes_ = sync_engine::kDefaultFileLimit;
  std::uint64_t next_id_ = 0;
  bool resume_;
  bool manifest_mode_ = false, local_done_ = false, remote_done_ = false, ready_ = false, caught_up_seen_ = false,
       flush_requested_ = false, base_dirty_ = false, report_pending_ = false;
};

// The folder task as the manager starts it, on the real clock.
boost::asio::awaitable<void> run_folder_inner(FolderTaskArgs args);

enum class FolderEnd : std::uint8_t { Stopped, TierAOnly, Paused, Reason };
struct FolderResult {
  FolderEnd end = FolderEnd::Stopped;
  std::string reason;
};
boost::asio::awaitable<FolderResult> run_folder(FolderTaskArgs args, LiveEnv env);

}  // namespace sync_live
