// The runner's text frames of a live session, the answers and data this computer sends back,
// the folder's state and desktop events, and the cursor report.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <set>

#include "chan/ticket_frame.h"
#include "json/members.h"
#include "json/parse.h"
#include "json/write.h"
#include "logging/log.h"
#include "posix/unique_fd.h"
#include "rt/runtime.h"
#include "sync_engine/frames.h"
#include "sync_engine/parked.h"
#include "sync_engine/path_tag.h"
#include "sync_engine/push_stream.h"
#include "sync_engine/safe_target.h"
#include "sync_engine/skipped_store.h"
#include "sync_engine/state.h"
#include "sync_live/live.h"
#include "time/rfc3339.h"

namespace sync_live {

namespace asio = boost::asio;
using sync_engine::path_tag;

namespace {

// The runner waits for every byte of a put it was offered, and no frame withdraws one: a
// snapshot that fails or ends early ends the session, whose close the runner hears at once.
// The base still holds the old version, so the next session's scan offers the file again.
Outcome cut_short(const Out& out, std::string reason) {
  logging::warn("sync", "live: pushed file could not be read, reconnecting",
                {{"path", path_tag(out.path)}, {"reason", std::move(reason)}});
  return LiveExit{LiveExit::Reconnect{}};
}

std::optional<std::string> cursor_text(std::optional<std::uint64_t> c) {
  return c ? std::optional<std::string>(std::to_string(*c)) : std::nullopt;
}

// The cursor report runs on its own and speaks back only through the store, the folder record
// and the command line.
// Its store reads and writes go through the pool: a commit in progress holds the store.
asio::awaitable<void> report_cursor(std::shared_ptr<sync_engine::LiveRemote> remote,
                                    std::shared_ptr<store::SharedStore> store, std::shared_ptr<FolderShared> shared,
                                    std::shared_ptr<rt::Clock> clock, std::string cursor,
                                    std::optional<rt::Sender<Cmd>> cmd,
                                    std::vector<sync_skipped::SkippedPath> reportable) {
  // Stays unset when there is nothing to say about skipped paths. An empty list is still passed if
  // the store says the last report was not empty, so that old entries can be cleared.
  std::optional<std::vector<sync_skipped::SkippedPath>> skipped;
  std::optional<sync_skipped::SkipReport> handle;
  if (store) {
    // The lambda refers to this coroutine's own variables, which stay alive because the result is
    // awaited right below.
    auto beginning = rt::spawn_blocking([&] {
      if (!reportable.empty() || sync_skipped::reported_nonempty(*store, shared->sync_folder_id())) {
        handle = sync_skipped::begin_report(*store, shared->sync_folder_id(), reportable);
        skipped = std::move(reportable);
      }
    });
    co_await std::move(beginning);
  }
  auto reporting = remote->report_cursor(cursor, skipped);
  auto r = co_await std::move(reporting);
  const std::string at = timefmt::rfc3339_seconds(clock->now_ms());
  if (store) {
    auto finishing = rt::spawn_blocking([&] {
      // The skip report is closed on failure as well, with the outcome passed along; the sync time
      // is written only after a successful report.
      if (handle) sync_skipped::finish_report(*store, std::move(*handle), r.has_value());
      if (!r) return;
      auto locked = store->lock();
      write_synced_at(*locked, shared->sync_folder_id(), at);
    });
    co_await std::move(finishing);
  }
  if (!r) {
    logging::info("sync", "live: cursor not reported", {{"reason", r.error().reason()}});
    co_return;
  }
  shared->set_synced_at(at);
  // A true answer means the folder is paused on the server. The command goes to the folder's task,
  // as this coroutine holds no session it could end itself.
  if (*r) {
    logging::info("sync", "live: folder is paused on the server, disconnecting");
    shared->set_state(FolderSyncState::Paused, "user");
    if (cmd) cmd->send(Cmd{Cmd::Pause{}});
  }
}

}  // namespace

// Sorts the error code of a failed open into the way the session ends. Codes with a named reason
// need something to change first, the not-ready group shares one close code, and an unknown code
// becomes a plain reconnect.
LiveExit open_failure(std::string_view code) {
  if (code == "CONFLICT") return {LiveExit::Reason{"device_revoked"}};
  if (code == "NOT_FOUND") return {LiveExit::Reason{"folder_gone"}};
  if (code == "SIGNED_OUT" || code == "NOT_CONFIGURED" || code == "UNAUTHENTICATED") return {LiveExit::Reason{"signed_out"}};
  if (code == "PROJECT_NOT_ON_CLOUD") return {LiveExit::Reason{"local_only"}};
  if (code == "ENV_NOT_READY" || code == "ENV_NOT_READY:attaching" || code == "FAILED_PRECONDITION" ||
      code == "UNAVAILABLE_COMPUTER") {
    return {LiveExit::CloseCode{4409}};
  }
  return {LiveExit::Reconnect{}};
}

// clock_ and filter_version_ are read from clock_ptr_ and filter_hello_, and members are
// initialised in the order the class declares them, so those two have to be declared earlier.
Live::Live(const FolderTaskArgs& args, std::shared_ptr<rt::Clock> clock, std::filesystem::path root,
           const sync_engine::ChannelTicket& ticket, TrackedBase& base, CursorTrack& track, bool resume,
           std::optional<rt::Sender<Cmd>> cmd, std::shared_ptr<BaseWriter> writer)
    : ctx_(args),
      clock_ptr_(std::move(clock)),
      clock_(*clock_ptr_),
      root_(std::move(root)),
      ticket_(ticket),
      base_(base),
      track_(track),
      writer_(std::move(writer)),
      cmd_(std::move(cmd)),
      filter_hello_(ticket.filter_hello()),
      filter_version_(filter_hello_.version),
      resume_(resume) {
  if (ctx_.store) skipped_ = sync_skipped::load(*ctx_.store, ctx_.options.sync_folder_id);
  parked_ = folder_park_book(ctx_);
  // All timers start at the same moment, so no ping, idle end or persist falls due right after
  // construction.
  last_rx = activity_at_ = pinged_at_ = persisted_at_ = now();
}

// On a link of its own the ticket has to go first; a multiplexed link gets the hello alone. The
// cursor is offered only when resuming, and is left out if none was committed. The link is kept by
// pointer and must outlive the session's sends.
asio::awaitable<Outcome> Live::open(chan::Link& link) {
  link_ = &link;
  if (!link.is_mux()) {
    auto t = chan::send_text(link, chan::ticket_frame(ticket_.ticket), send_timers());
    if (auto r = unsent(co_await std::move(t))) co_return r;
  }
  std::optional<std::string> cursor;
  if (resume_) cursor = cursor_text(track_.committed());
  auto h = chan::send_text(link,
                           sync_engine::hello_frame(ctx_.options.device_id, ctx_.options.sync_folder_id, filter_hello_,
                                                    ticket_.user_excludes, ticket_.initial_upload, cursor),
                           send_timers());
  co_return unsent(co_await std::move(h));
}

chan::SendTimers Live::send_timers() const {
  return chan::SendTimers{ctx_.options.idle_timeout, std::nullopt, ctx_.cancel, clock_ptr_};
}

// A send the runner did not take in time is a silent channel: it is dropped and reconnected.
Outcome Live::unsent(chan::SendEnd end) {
  switch (end) {
    case chan::SendEnd::Sent:
      return std::nullopt;
    case chan::SendEnd::Stopped:
      return LiveExit{LiveExit::Stopped{}};
    case chan::SendEnd::TimedOut:
      logging::info("sync", "live: channel idle, reconnecting");
      return LiveExit{LiveExit::CloseCode{1006}};
    default:
      return LiveExit{LiveExit::CloseCode{1006}};
  }
}

asio::awaitable<Outcome> Live::send_value(json::Value v) {
  auto sending = chan::send_text(*link_, json::to_string(v), send_timers());
  co_return unsent(co_await std::move(sending));
}

// Answers one incoming change and marks it done in the track. The mark comes before the send, so a
// failed send does not take it back, and base_dirty_ makes the next persist store the cursor.
asio::awaitable<Outcome> Live::reply(const std::string& id, std::optional<std::string> code,
                                     std::optional<std::string> current) {
  json::Value o = sync_engine::answer_frame(id, code, current);
  if (track_.done(id)) base_dirty_ = true;
  auto sending = send_value(std::move(o));
  co_return co_await std::move(sending);
}

// ---- text frames ----

asio::awaitable<Outcome> Live::on_text(const std::string& text) {
  auto parsed = json::parse(text);
  if (!parsed) co_return LiveExit{LiveExit::Reconnect{}};
  if (!parsed->is_object()) co_return std::nullopt;
  const json::Object& f = parsed->as_object();
  const std::string type = json::string_or(f, "type");
  if (type == "welcome") {
    auto w = on_welcome(f);
    co_return co_await std::move(w);
  }
  if (type == "manifest") {
    on_manifest(f);
    co_return std::nullopt;
  }
  if (type == "caught_up") {
    caught_up_seen_ = true;
    ctx_.shared->set_caught_up_once(true);
    if (track_.caught_up(json::string_or(f, "cursor"))) base_dirty_ = true;
    // The runner has sent all it had and nothing is left to apply, yet some refused changes remain
    // open. No incoming change will settle them any more, so the session asks to end and compare
    // again.
    if (!rejected_paths_.empty() && !track_.has_pending() && incoming_.empty() && queued_changes_.empty()) {
      logging::info("sync", "live: rejected changes not resolved, comparing again",
                    {{"paths", static_cast<unsigned long>(rejected_paths_.size())}});
      exit_request = 2;
    }
    co_return std::nullopt;
  }
  if (type == "ack") {
    auto a = on_ack(f);
    co_return co_await std::move(a);
  }
  if (type == "need") {
    auto n = on_need(f);
    co_return co_await std::move(n);
  }
  if (type == "error") {
    const std::string code = json::string_or(f, "code", "unknown");
    const auto retry = json::u64_member(f, "retry_after_ms");
    logging::info("sync", "live: runner error", {{"code", code}});
    if (code == "busy" || code == "rate_limited") {
      LiveExit::Reconnect r;
      // Without retry_after_ms the delay keeps its default.
      if (retry) r.delay = std::chrono::milliseconds(*retry);
      co_return LiveExit{r};
    }
    if (code == "cursor_expired") {
      // The runner can no longer continue from the stored cursor, so the same session falls back
      // to the full manifest exchange without reconnecting.
      enter_manifest_mode();
      co_return std::nullopt;
    }
    if (code == "filter_mismatch" || code == "project_too_large") co_return LiveExit{LiveExit::Reason{code}};
    co_return LiveExit{LiveExit::Reconnect{}};
  }
  if (type == "change") {
    auto c = on_change(*parsed);
    co_return co_await std::move(c);
  }
  if (type == "reject") {
    auto it = in_flight_.find(json::string_or(f, "id"));
    if (it == in_flight_.end()) co_return std::nullopt;
    // The entry leaves in_flight_ before it is handled, so its path is busy afterwards only if
    // on_rejected queues it again.
    Out out = std::move(it->second);
    in_flight_.erase(it);
    on_rejected(std::move(out), json::string_or(f, "code"), json::u64_member(f, "retry_after_ms"));
    co_return std::nullopt;
  }
  if (type == "ping") {
    auto s = send_value(sync_engine::pong_for(f));
    co_return co_await std::move(s);
  }
  co_return std::nullopt;
}

asio::awaitable<Outcome> Live::on_welcome(const json::Object& f) {
  std::set<std::string> caps;
  if (const json::Value* c = f.find("capabilities"); c && c->is_array()) {
    for (const auto& e : c->as_array()) {
      if (e.is_string()) caps.insert(e.as_string());
    }
  }
  // All three are needed, because the live exchange relies on cursors, deletes and moves alike.
  // Without them only an exit is requested and welcomed stays false, so pump sends nothing.
  if (!caps.contains("cursor") || !caps.contains("delete") || !caps.contains("move")) {
    logging::info("sync", "live: runner has no tier-B capabilities, falling back to handoff-only sync");
    exit_request = 0;
    co_return std::nullopt;
  }
  if (auto c = json::positive_member(f, "max_chunk_bytes")) {
    // The runner can make chunks smaller than the default but not larger. The file size limit
    // below is taken as given.
    chunk_bytes_ = std::min<std::uint64_t>(*c, sync_engine::kDefaultChunk);
  }
  if (auto m = json::positive_member(f, "max_file_bytes")) max_file_bytes_ = *m;
  auto negotiated = filter_hello_.negotiated(json::Value(f));
  if (!negotiated) {
    logging::warn("sync", "live: welcome picked a filter rules version outside our range", {{"detail", negotiated.error()}});
    co_return LiveExit{LiveExit::Reason{"protocol"}};
  }
  if (*negotiated != filter_version_) {
    logging::info("sync", "live: runner picked another filter rules version",
                  {{"from", filter_version_}, {"to", *negotiated}});
  }
  // Set before a scan starts, because start_job copies the rules version into the scan's input.
  filter_version_ = *negotiated;
  welcomed = true;
  ctx_.shared->set_state(FolderSyncState::Syncing, std::nullopt);
  if (resume_) {
    // With a cursor the runner sends only what is new, so a full scan against the base is enough
    // to find what changed here while no session was open.
    start_job(true, std::nullopt);
  } else {
    enter_manifest_mode();
  }
  co_return std::nullopt;
}

// A manifest may come in several frames whose entries add up; a repeated path takes the later
// values. Modes are kept for files only, where plan compares them.
void Live::on_manifest(const json::Object& f) {
  if (const json::Value* es = f.find("entries"); es && es->is_array()) {
    for (const auto& e : es->as_array()) {
      std::optional<sync_engine::ManifestEntry> m = sync_engine::manifest_entry(e);
      if (!m || m->kind == "symlink") continue;
      // The path is copied here and moved away in the next statement, so the order matters.
      if (m->mode && m->kind == "file") remote_modes_.insert_or_assign(m->path, *m->mode);
      remote_manifest_.insert_or_assign(std::move(m->path), std::move(m->digest));
    }
  }
  // Only the first "done" makes a compare due; enter_manifest_mode clears the flag for the next
  // exchange.
  if (json::true_member(f, "done") && !remote_done_) {
    remote_done_ = true;
    plan_due_ = true;
  }
}

// The base moves on only here for a pushed change, once the runner has confirmed it. If the
// session ends earlier, the base still has the old version and the next scan finds the change
// again. An unknown id is ignored.
asio::awaitable<Outcome> Live::on_ack(const json::Object& f) {
  auto it = in_flight_.find(json::string_or(f, "id"));
  if (it == in_flight_.end()) co_return std::nullopt;
  Out out = std::move(it->second);
  in_flight_.erase(it);
  switch (out.kind) {
    case Out::Kind::Put:
      base_.insert_or_assign(out.path, out.sha256);
      break;
    case Out::Kind::Delete:
      base_.erase(out.path);
      break;
    case Out::Kind::Move:
      // A move changes two entries: the old path goes and the new one takes the content.
      if (out.from) base_.erase(*out.from);
      base_.insert_or_assign(out.path, out.sha256);
      break;
  }
  base_dirty_ = true;
  clear_skipped(out.path);
  count(Direction::Push, "device", out.path, out.kind == Out::Kind::Put ? out.size : 0);
  // The change is out of in_flight_ and the base is up to date, so paths that waited for it can be
  // scanned against the new version.
  release(out);
  if (!out.conflict && out.kind == Out::Kind::Put) {
    // A copy that an earlier run made and never reported goes up as the conflict it is. The
    // book is in the store, read on the pool.
    auto reading = rt::spawn_blocking([parked = parked_] { return parked->held(); });
    std::vector<sync_engine::ConflictInfo> unreported = co_await std::move(reading);
    for (sync_engine::ConflictInfo& held : unreported) {
      if (held.copy_path == out.path) out.conflict = std::move(held);
    }
  }
  // A conflict is reported only now, when the runner has the copy the report names.
  if (out.conflict) {
    auto reporting = report(std::move(*out.conflict));
    co_await std::move(reporting);
  }
  co_return std::nullopt;
}

asio::awaitable<void> Live::report(sync_engine::ConflictInfo info) {
  std::uint64_t files = 0;
  for (const auto& [_, a] : activity_) files += a.files;
  // on_ack has already counted the copy, so one file is taken off: 5 files give 4. Zero stays
  // zero, as the unsigned value would wrap.
  info.sides.auto_merged_count = files > 0 ? files - 1 : 0;
  auto reporting = ctx_.remote->report_conflict(info);
  auto r = co_await std::move(reporting);
  if (r) {
    // The record goes with a synced commit.
    auto forgetting = rt::spawn_blocking([parked = parked_, &copy = info.copy_path] { parked->reported(copy); });
    co_await std::move(forgetting);
    logging::info("sync", "live: conflict reported", {{"path", path_tag(info.path)}});
  } else {
    logging::warn("sync", "live: conflict not reported", {{"path", path_tag(info.path)}, {"reason", r.error().reason()}});
  }
  // The desktop hears of the conflict even if the report failed. In that case the parked record is
  // kept, and a later session can report it.
  SyncEvent::Conflict c;
  c.sync_folder_id = ctx_.options.sync_folder_id;
  c.path = info.path;
  c.copy_path = info.copy_path;
  c.copy_side = info.copy_side;
  c.requires_confirm = info.requires_confirm;
  ctx_.shared->emit(SyncEvent{std::move(c)});
}

asio::awaitable<Outcome> Live::on_need(const json::Object& f) {
  auto it = in_flight_.find(json::string_or(f, "id"));
  if (it == in_flight_.end()) co_return std::nullopt;
  // Copying the entry is cheap, as the snapshot is shared and its bytes are not duplicated.
  const Out out = it->second;
  const std::uint64_t offset = json::u64_member(f, "offset").value_or(0);
  // An offset at or past the end asks for nothing, which also covers an empty file, where 0 >= 0.
  // Without a snapshot there are no frozen bytes to send.
  if (out.kind != Out::Kind::Put || offset >= out.size || !out.snapshot) co_return std::nullopt;
  auto s = stream(it->first, out, offset);
  co_return co_await std::move(s);
}

// Sends the snapshot from the offset to its end in chunks, from memory or from the copy's
// descriptor. The offset lets the runner go on in the middle of a file it has in part.
asio::awaitable<Outcome> Live::stream(const std::string& id, const Out& out, std::uint64_t offset) {
  const std::shared_ptr<Snapshot>& snap = out.snapshot;
  if (snap->in_memory()) {
    // One frame buffer for every chunk of the file: the link masks and writes it where it lies.
    std::string frame;
    const std::string& bytes = snap->bytes();
    while (offset < out.size) {
      // With chunk_bytes_ at 1000, 2500 bytes go as 0 to 1000, 1000 to 2000 and 2000 to 2500.
      const std::uint64_t end = std::min<std::uint64_t>(offset + chunk_bytes_, bytes.size());
      // If the bytes end before the announced size, the loop would make no progress, so the
      // session ends instead.
      if (end <= offset) co_return cut_short(out, "snapshot ended early");
      sync_engine::chunk_prefix(frame, id, offset);
      frame.append(std::string_view(bytes).substr(offset, end - offset));
      auto sending = chan::send_binary_reusing(*link_, frame, send_timers());
      if (auto r = unsent(co_await std::move(sending))) co_return r;
      offset = end;
    }
    co_return std::nullopt;
  }
  // The copy has no name: its bytes are read at their offsets, on the blocking pool, through
  // the descriptor it was written through, which the snapshot shares with every sender.
  auto streaming = sync_engine::stream_chunks(
      *link_, sync_engine::ChunkSource{snap->copy_fd(), snap}, sync_engine::make_chunk_frames(),
      sync_engine::PushChunks{id, offset, out.size, chunk_bytes_, std::nullopt}, [this] { return send_timers(); }, {});
  const sync_engine::StreamEnd end = co_await std::move(streaming);
  switch (end.kind) {
    case sync_engine::StreamEnd::Kind::Sent:
      co_return std::nullopt;
    case sync_engine::StreamEnd::Kind::Unsent:
      co_return unsent(end.send);
    case sync_engine::StreamEnd::Kind::ReadFailed:
      co_return cut_short(out, sync_engine::io_kind_text(end.io));
    case sync_engine::StreamEnd::Kind::Short:
      co_return cut_short(out, "snapshot ended early");
    case sync_engine::StreamEnd::Kind::Cancelled:
      break;
  }
  co_return LiveExit{LiveExit::Stopped{}};
}

// Decides what becomes of a refused change. One that will be sent again stays in a queue and keeps
// its path busy; one that is dropped has to release its path, or paths deferred behind it would
// wait on.
void Live::on_rejected(Out out, const std::string& code, std::optional<std::uint64_t> retry_ms) {
  logging::info("sync", "live: change rejected by runner", {{"path", path_tag(out.path)}, {"code", code}});
  if (code == "conflict") {
    // A conflicting path stays on the list until it is resolved and keeps the folder from
    // settling. Refused folder deletes are not listed, so they do not force another compare.
    if (!(out.kind == Out::Kind::Delete && out.base_sha256 == sync_engine::kDirMarker)) rejected_paths_.insert(out.path);
    release(out);
  } else if (code == "checksum") {
    // The first three refusals send it again and the fourth gives up, so one change goes out at
    // most four times. Its snapshot stays with it, so the same bytes are sent.
    if (++out.tries <= 3) {
      outgoing_.push_back(std::move(out));
      return;
    }
    logging::warn("sync", "live: checksum rejected repeatedly, giving up until the next change",
                  {{"path", path_tag(out.path)}, {"tries", out.tries}});
    release(out);
  } else if (code == "rate_limited") {
    // Waits in deferred_ until on_tick finds the time reached, 500 ms from now if the runner named
    // no delay.
    deferred_.emplace_back(now() + static_cast<std::int64_t>(retry_ms.value_or(500)), std::move(out));
  } else {
    leave_out(out.path, code.empty() ? std::string_view("refused") : std::string_view(code));
    release(out);
  }
}

// ---- bookkeeping ----

void Live::count(Direction direction, const std::string& origin, const std::string& path, std::uint64_t bytes) {
  Activity& a = activity_[{direction, origin}];
  ++a.files;
  a.bytes += bytes;
  a.recent.push_front(path);
  if (a.recent.size() > 3) a.recent.resize(3);
  a.dirty = true;
}

void Live::pend(const std::string& path) {
  // The first time stays fixed until maybe_batch takes the batch, while the last one moves with
  // each event; the two feed the max_settle and settle waits.
  if (!first_event_at_) first_event_at_ = now();
  last_event_at_ = now();
  pending_paths_.insert(path);
}

void Live::release_path(const std::string& path) {
  // Only a path that was really deferred is scanned again, so releasing one that nobody waits for
  // costs nothing.
  if (deferred_paths_.erase(path) > 0) pend(path);
  // Paths tied to this one, such as the idle end of a move whose other end was busy, come back
  // with it. Both ends then tend to land in one batch, where the scan can see the move again.
  auto along = deferred_with_.find(path);
  if (along == deferred_with_.end()) return;
  // The set is moved out before its entry is erased, as the erase destroys it.
  const PathSet others = std::move(along->second);
  deferred_with_.erase(along);
  for (const std::string& p : others) {
    if (deferred_paths_.erase(p) > 0) pend(p);
  }
}

void Live::release(const Out& out) {
  release_path(out.path);
  if (out.from) release_path(*out.from);
}

void Live::note_refusal(const std::string& path, sync_engine::TargetError kind) {
  // Only names unusable on this computer are recorded; no refusal of this platform's path
  // rules is of that kind, so nothing is recorded here.
  (void)path;
  (void)kind;
}

void Live::leave_out(const std::string& path, std::string_view reason) {
  // Comes before the early return below. A path known from earlier would otherwise be missing from
  // the compare's set, and update_state would drop it when that set replaces the old one.
  if (compare_on_) compare_skips_.insert(path, reason);
  // A path already recorded is neither saved nor announced again.
  if (!skipped_.insert(path, reason)) return;
  save_skipped();
  left_news_.insert(path, reason);
}

void Live::clear_skipped(const std::string& path) {
  if (compare_on_) compare_skips_.remove(path);
  if (skipped_.remove(path)) save_skipped();
}

void Live::save_skipped() {
  if (writer_) writer_->queue_skipped(skipped_);
}

void Live::persist_now() {
  // Base changes and cursor are handed over in one call, so the stored cursor is not written apart
  // from the base it belongs to.
  if (writer_) writer_->queue(base_.take_changes(), track_.committed());
  ctx_.shared->set_cursor(cursor_text(track_.committed()));
  base_dirty_ = false;
  persisted_at_ = now();
}

// True only when no work is left in any stage: no job, no compare, no path waiting, nothing going
// out or coming in, no refused change open and no cursor pending. A new queue has to be added
// here, or the folder would show as synced while it still holds work.
bool Live::settled_now() const {
  return caught_up_seen_ && ready_ && !manifest_mode_ && job_kind == 2 && pending_paths_.empty() &&
         deferred_paths_.empty() && outgoing_.empty() && in_flight_.empty() && deferred_.empty() && incoming_.empty() &&
         queued_changes_.empty() &&
         rejected_paths_.empty() && !track_.has_pending() && !rescan_all_;
}

void Live::update_state() {
  if (!welcomed) return;
  if (settled_now()) {
    settled = true;
    // The first settled state after a compare replaces the skip list with what that compare found,
    // which drops entries that no longer apply.
    if (compare_on_) {
      compare_on_ = false;
      if (compare_skips_.entries() != skipped_.entries()) {
        skipped_ = compare_skips_;
        save_skipped();
      }
    }
    // Runs on the step into Synced, not on each call while settled: the last activity goes out,
    // the totals start afresh, the state is stored and a cursor report falls due.
    if (ctx_.shared->state() != FolderSyncState::Synced) {
      emit_activity(true);
      activity_.clear();
      persist_now();
      report_pending_ = true;
      ctx_.shared->set_state(FolderSyncState::Synced, std::nullopt);
    }
    flush_requested_ = false;
    if (!flush_waiters_.empty()) {
      // Answered once what is stored holds this state: the one who asked reads the base next.
      if (base_dirty_) persist_now();
      // The waiters are moved into shared storage because the answer may run after this call has
      // returned.
      auto waiters = std::make_shared<std::vector<FlushReply>>(std::move(flush_waiters_));
      flush_waiters_.clear();
      auto answer = [waiters] {
        for (auto& w : *waiters) w.answer(true);
      };
      if (writer_) {
        // Queued with no changes of its own, the answer follows the writes queued before it. With
        // no writer there is nothing to wait for.
        writer_->queue({}, std::nullopt, std::move(answer));
      } else {
        answer();
      }
    }
  } else {
    ctx_.shared->set_state(FolderSyncState::Syncing, std::nullopt);
  }
  if (report_pending_ && ctx_.shared->state() == FolderSyncState::Synced) {
    // Too soon after the last report: report_pending_ stays set, so a later call sends it.
    if (reported_at_ && now() - *reported_at_ < ctx_.options.report_every.count()) return;
    report_pending_ = false;
    if (!track_.committed()) return;
    reported_at_ = now();
    // Nothing passed here refers to this object, since the report may outlast the session.
    rt::spawn(report_cursor(ctx_.remote, ctx_.store, ctx_.shared, clock_ptr_, std::to_string(*track_.committed()), cmd_,
                            sync_skipped::report_list(skipped_)));
  }
}

void Live::emit_activity(bool force) {
  // The time is renewed only when something was sent, so the first news after a quiet spell goes
  // out at once. force skips the wait when the folder settles.
  if (!force && now() - activity_at_ < ctx_.options.activity_every.count()) return;
  std::map<std::string, std::uint64_t> per_session;
  for (const auto& [_, in] : incoming_) {
    if (in->session) ++per_session[*in->session];
  }
  // Updated on every unthrottled call, so a session whose last incoming file is done is no longer
  // listed.
  if (ctx_.sessions) ctx_.sessions->set_incoming(ctx_.options.sync_folder_id, per_session);
  bool sent = false;
  if (!left_news_.empty()) {
    for (SyncEvent& notice : left_out_notices(ctx_.options.sync_folder_id, left_news_)) ctx_.shared->emit(std::move(notice));
    left_news_ = sync_skipped::SkipSet();
    sent = true;
  }
  if (kept_local_count_ != 0) {
    SyncEvent::Notice n;
    n.sync_folder_id = ctx_.options.sync_folder_id;
    n.code = "cloud_deleted_kept_local";
    n.paths.assign(kept_local_.begin(), kept_local_.end());
    n.count = kept_local_count_;
    ctx_.shared->emit(SyncEvent{std::move(n)});
    kept_local_.clear();
    kept_local_count_ = 0;
    sent = true;
  }
  for (auto& [key, a] : activity_) {
    if (!a.dirty) continue;
    a.dirty = false;
    SyncEvent::Activity ev;
    ev.sync_folder_id = ctx_.options.sync_folder_id;
    ev.direction = key.first;
    ev.files = a.files;
    ev.bytes = a.bytes;
    ev.origin = key.second;
    ev.recent_paths.assign(a.recent.begin(), a.recent.end());
    // For pushes, what is pending is everything queued, unanswered or waiting for a retry. For
    // pulls it is the rest of each file from that origin: 100 bytes with 30 received leaves 70.
    if (key.first == Direction::Push) {
      auto add = [&ev](const Out& o) {
        ++ev.pending_files;
        ev.pending_bytes += o.size;
      };
      for (const auto& o : outgoing_) add(o);
      for (const auto& [_, o] : in_flight_) add(o);
      for (const auto& [_, o] : deferred_) add(o);
    } else {
      for (const auto& [_, in] : incoming_) {
        if (in->origin != key.second) continue;
        ++ev.pending_files;
        ev.pending_bytes += in->file.size - in->file.received;
      }
    }
    ctx_.shared->emit(SyncEvent{std::move(ev)});
    sent = true;
  }
  if (sent) activity_at_ = now();
}

// Answers nothing itself. The flag makes maybe_batch skip the settle waits and queue_found the
// second look at deletes; update_state answers once the folder has settled.
void Live::request_flush(FlushReply reply) {
  flush_requested_ = true;
  flush_waiters_.push_back(std::move(reply));
}

void Live::finish() {
  for (auto& [_, in] : incoming_) end_off_loop(std::move(in));
  incoming_.clear();
  queued_changes_.clear();
  job_kind = 2;
  full_due_.reset();
  plan_due_ = false;
  // A scan still running on the pool cannot be called back, so its result arrives with an outdated
  // number.
  ++job_seq;
  // Those waiting for a flush hear that it did not complete, rather than being left without an
  // answer.
  for (auto& w : flush_waiters_) w.answer(false);
  flush_waiters_.clear();
}

asio::awaitable<Outcome> Live::on_tick() {
  const std::int64_t t = now();
  if (t - pinged_at_ >= ctx_.options.ping_every.count()) {
    pinged_at_ = t;
    json::Object ping;
    ping.push_back("type", "ping");
    ping.push_back("t", json::Value::i64(clock_.now_ms()));
    auto s = send_value(std::move(ping));
    if (auto r = co_await std::move(s)) co_return r;
  }
  // Control frames count as a sign of life too, so they are looked at before the idle check; a
  // channel with no text or data is not dropped while they arrive.
  if (link_ && control_.arrived(*link_)) last_rx = t;
  if (t - last_rx >= ctx_.options.idle_timeout.count()) {
    logging::info("sync", "live: channel idle, reconnecting");
    co_return LiveExit{LiveExit::CloseCode{1006}};
  }
  for (auto it = deferred_.begin(); it != deferred_.end();) {
    if (it->first <= t) {
      // A change whose wait is over joins the back of the queue and goes out with a later pump.
      outgoing_.push_back(std::move(it->second));
      it = deferred_.erase(it);
    } else {
      ++it;
    }
  }
  // Groups base changes into one write per interval; update_state does not wait for the interval
  // when the folder settles.
  if (base_dirty_ && t - persisted_at_ >= ctx_.options.persist_every.count()) persist_now();
  emit_activity(false);
  co_return std::nullopt;
}

}  // namespace sync_live
