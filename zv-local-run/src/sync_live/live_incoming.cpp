// The runner's changes in a live session: each weighed against the base and the disk as it is
// now, applied, landed through a temporary file, or kept as a conflict copy, and answered.

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <system_error>

#include "conflict/project_path.h"
#include "json/members.h"
#include "json/write.h"
#include "logging/log.h"
#include "rt/runtime.h"
#include "sync_engine/conflict_copy.h"
#include "sync_engine/frames.h"
#include "sync_engine/hash_file.h"
#include "sync_engine/incoming.h"
#include "sync_engine/landing.h"
#include "sync_engine/local_sha.h"
#include "sync_engine/parked.h"
#include "sync_engine/path_parts.h"
#include "sync_engine/path_tag.h"
#include "sync_engine/replace.h"
#include "sync_engine/safe_target.h"
#include "sync_live/live.h"

namespace sync_live {

namespace asio = boost::asio;
using sync_engine::path_tag;

namespace {

// Takes each announced change from its frame to an answer. on_change checks the frame and hands it
// to on_put, on_delete or on_move; a put that needs bytes stays in `incoming_` under the change's
// id, on_data fills its temporary, and land checks and places it. With the window full, changes
// wait in `queued_changes_` until take_queued_changes runs them. An empty Outcome lets the session
// go on, while a LiveExit is passed up and ends it. `base_` and `outgoing_` are changed on the
// session's own task, and slow disk work goes to the blocking pool.
std::string origin_label(const json::Object& f) {
  if (const std::string* o = json::string_member(f, "origin")) return *o;
  if (json::string_member(f, "origin_device_id")) return "device";
  if (json::string_member(f, "cursor")) return "agent";
  return "device";
}

bool lstat_ok(const std::filesystem::path& p, struct ::stat& st) { return ::lstat(p.c_str(), &st) == 0; }

// Transfers open at once, each with its own temporary. While 16 are open the next change waits,
// even one that would need no bytes.
constexpr std::size_t kLiveWindow = 16;
// A runner that keeps announcing while nothing lands is reconnected rather than held.
constexpr std::size_t kLiveQueued = 100'000;

}  // namespace

// Checks a change and routes it by its op. A frame without an id can't be answered, so it leads to
// a reconnect. `queued` marks a frame coming back from the queue: its cursor is already in the
// book, and passing the window check again could put it behind changes that came after it.
asio::awaitable<Outcome> Live::on_change(const json::Value& frame, bool queued) {
  const json::Object& f = frame.as_object();
  const std::string id = json::string_or(f, "id");
  if (id.empty()) co_return LiveExit{LiveExit::Reconnect{}};
  if (!queued) {
    if (const std::string* c = json::string_member(f, "cursor")) track_.add(id, *c);
    caught_up_seen_ = false;
    // A change also waits when the window has room but others are queued, so changes are taken in
    // the order they came: a move of a file must not run before the put that was announced ahead
    // of it.
    if (!queued_changes_.empty() || incoming_.size() >= kLiveWindow) {
      // Held in the cursor book meanwhile, so no cursor is committed past it.
      if (queued_changes_.size() >= kLiveQueued) co_return LiveExit{LiveExit::Reconnect{}};
      queued_changes_.push_back(frame);
      co_return std::nullopt;
    }
  }
  const std::string op = json::string_or(f, "op");
  const std::string path = json::string_or(f, "path");
  const std::string* from = json::string_member(f, "from");
  // A newer change to a path drops the mark that an earlier conflict in land or on_move left on
  // it.
  rejected_paths_.erase(path);
  if (from) rejected_paths_.erase(*from);
  // Both ends of a move are checked before either path is joined to the root.
  if (!conflict::validate_project_path(path) || (from && !conflict::validate_project_path(*from))) {
    auto a = reply(id, "path_invalid", std::nullopt);
    co_return co_await std::move(a);
  }
  const std::string* origin_device = json::string_member(f, "origin_device_id");
  // This device's own change coming back: answered as applied, with the disk and the base left
  // alone.
  if (origin_device && *origin_device == ctx_.options.device_id) {
    auto a = reply(id, std::nullopt, std::nullopt);
    co_return co_await std::move(a);
  }
  const std::string kind = json::string_or(f, "kind", "file");
  PathFilter filter = PathFilter::with_version(root_, ticket_.user_excludes, filter_version_);
  // A frame without a kind counts as a file, unless its base digest is the directory marker, as
  // when a directory is deleted. The filter has to know, since it is asked about files and
  // directories separately.
  const bool is_dir = kind == "dir" || json::string_or(f, "base_sha256") == sync_engine::kDirMarker;
  if (!filter.included(path, is_dir) || (from && !filter.included(*from, is_dir))) {
    auto a = reply(id, "filtered", std::nullopt);
    co_return co_await std::move(a);
  }
  logging::debug("sync", "live: incoming change",
                 {{"op", op},
                  {"path", path_tag(path)},
                  {"has_cursor", json::string_member(f, "cursor") != nullptr},
                  {"origin", json::string_or(f, "origin", "-")},
                  {"has_origin_device_id", origin_device != nullptr}});
  const std::string origin = origin_label(f);
  const std::string* session = json::string_member(f, "origin_session_id");
  // Moves and deletes bring no bytes, so their session is told here; a put's session is told in
  // land, once the file is in place.
  if ((op == "move" || op == "delete") && session && ctx_.sessions) {
    ctx_.sessions->applied(ctx_.options.sync_folder_id, *session);
  }
  if (op == "put") {
    auto p = on_put(id, frame, path, origin, session);
    co_return co_await std::move(p);
  }
  if (op == "delete") {
    auto d = on_delete(id, f, path, origin);
    co_return co_await std::move(d);
  }
  if (op == "move") {
    auto m = on_move(id, f, path, from, origin);
    co_return co_await std::move(m);
  }
  // An unknown op still gets an answer, so the change isn't left open.
  auto a = reply(id, "conflict", std::nullopt);
  co_return co_await std::move(a);
}

asio::awaitable<Outcome> Live::take_queued_changes() {
  // Changes that finish at once use no slot, so one call may take more than the free slots. With
  // 14 transfers open and a delete and three puts with content waiting, the delete runs, two puts
  // open and the third stays queued.
  while (!queued_changes_.empty() && incoming_.size() < kLiveWindow) {
    // Moved out before the pop and kept here, because on_change holds the frame by reference
    // across its waits.
    json::Value frame = std::move(queued_changes_.front());
    queued_changes_.pop_front();
    auto taking = on_change(frame, true);
    Outcome o = co_await std::move(taking);
    if (o) co_return o;
  }
  co_return std::nullopt;
}

// Weighs a put against the disk first and the base second. Refused paths, directories, other kinds
// and oversized files are answered straight away; then decide() tells whether the version is
// already here, the local one is kept, or the bytes are wanted, in place or as a conflict copy. A
// put that needs bytes returns with its transfer open and no answer yet: that comes from land.
asio::awaitable<Outcome> Live::on_put(const std::string& id, const json::Value& frame, const std::string& path,
                                      const std::string& origin, const std::string* session) {
  // The manifest's modes are not a live change's: a frame without one lands 0o644.
  const sync_engine::IncomingChange c = sync_engine::IncomingChange::read(frame.as_object(), {});
  const std::string& sha = c.sha256;
  const std::uint64_t size = c.size;
  const bool confirm = c.requires_confirm;
  const std::string& kind = c.kind;

  auto looking = sync_engine::look_local(root_, path);
  const sync_engine::LocalLook look = co_await std::move(looking);
  const auto& local = look.state;
  if (!local) {
    note_refusal(path, local.error());
    // An I/O error gets the same answer but doesn't put the path among the skipped ones; a refusal
    // of the path itself does.
    if (local.error() != sync_engine::TargetError::Io) leave_out(path, sync_skipped::kPathRefused);
    auto a = reply(id, "path_invalid", std::nullopt);
    co_return co_await std::move(a);
  }
  const std::optional<std::string>& cur = *local;
  const bool cur_dir = cur && *cur == sync_engine::kDirMarker;
  if (kind == "dir") {
    if (!cur) {
      // ensure_parent makes the directories above the path it is given, so a made-up child makes
      // the directory itself: for "a/b" it is asked about "a/b/x", and "x" is not created.
      auto made = sync_engine::ensure_parent(root_, path + "/x");
      if (made) clear_skipped(path);
      if (!made) note_refusal(path, made.error());
      auto a = reply(id, made ? std::nullopt : std::optional<std::string>("path_invalid"), std::nullopt);
      co_return co_await std::move(a);
    }
    // A file stands where the directory should go: it is left alone, and its digest goes into the
    // answer.
    if (!cur_dir) leave_out(path, sync_skipped::kDirectoryClash);
    auto a = cur_dir ? reply(id, std::nullopt, std::nullopt) : reply(id, "conflict", *cur);
    co_return co_await std::move(a);
  }
  if (kind != "file") {
    auto a = reply(id, "filtered", std::nullopt);
    co_return co_await std::move(a);
  }
  if (cur_dir) {
    leave_out(path, sync_skipped::kDirectoryClash);
    auto a = reply(id, "conflict", std::string(sync_engine::kDirMarker));
    co_return co_await std::move(a);
  }
  // A file of exactly the limit still passes.
  if (size > max_file_bytes_) {
    leave_out(path, sync_skipped::kTooLarge);
    auto a = reply(id, "too_large", std::nullopt);
    co_return co_await std::move(a);
  }
  const sync_engine::Decision d = sync_engine::decide(base_, path, sha, cur, confirm);
  using K = sync_engine::Decision::Kind;
  // The content is already here, so only the base takes the digest and no bytes are asked for.
  if (d.kind == K::Same) {
    base_.insert_or_assign(path, sha);
    base_dirty_ = true;
    auto a = reply(id, std::nullopt, std::nullopt);
    co_return co_await std::move(a);
  }
  // The base is left as it was, so the local version still differs from it and can be pushed.
  if (d.kind == K::Keep) {
    logging::info("sync", "live: incoming change kept for push (local changed)", {{"path", path_tag(path)}});
    auto a = reply(id, "conflict", d.digest);
    co_return co_await std::move(a);
  }

  // Landing: the bytes go to a temporary file beside the target.
  auto in = std::make_unique<In>();
  in->origin = origin;
  if (session) in->session = *session;
  sync_engine::In& t = in->file;
  t.path = path;
  t.expected_sha256 = sha;
  t.size = size;
  t.mode = c.mode;
  t.stamp = conflict::CopyStamp::from_unix_ms(clock_.now_ms());
  t.sides = conflicts::ConflictSides::from_change(frame, root_ / path, ctx_.options.device_id);
  if (d.kind == K::Copy &&
      sync_engine::lists_cloud_copy(base_, path, sha, [](const sync_engine::ContentId& v) -> const sync_engine::ContentId& { return v; })) {
    // This version already has its copy: taken as landed, without a second.
    if (!d.requires_confirm) {
      base_.insert_or_assign(path, sha);
      base_dirty_ = true;
      on_fs_rel(path);
    }
    auto a = reply(id, std::nullopt, std::nullopt);
    co_return co_await std::move(a);
  }
  if (d.kind == K::Copy) {
    auto copy = pick_copy_path(path, t.stamp);
    if (!copy) {
      auto a = reply(id, "path_invalid", std::nullopt);
      co_return co_await std::move(a);
    }
    logging::info("sync", "live: conflict, cloud version goes to a copy",
                  {{"path", path_tag(path)}, {"requires_confirm", d.requires_confirm}});
    sync_engine::ConflictInfo info;
    info.sides = t.sides;
    info.path = path;
    info.copy_path = *copy;
    info.copy_side = "cloud";
    info.requires_confirm = d.requires_confirm;
    t.conflict = std::move(info);
  } else {
    // What the decision rested on goes along with the transfer, so an edit made while the bytes
    // are coming can be told at landing. Nothing is recorded when there was no local file.
    t.seen = cur;
    if (cur) t.seen_stamp = look.stamp;
  }
  // The captured references hold because this coroutine waits for the job before it goes on.
  auto opening = rt::spawn_blocking([&] { return sync_engine::open_receiving(root_, t.destination(), std::nullopt); });
  sync_engine::Receiving r = co_await std::move(opening);
  // A disk error here ends the session, while the refusals below answer this one change and let
  // the session run on.
  if (!r.dir && r.dir.error() == sync_engine::TargetError::Io) {
    logging::warn("sync", fmt::format("live: temp file not created: {}", sync_engine::io_kind_text(r.io)), {{"path", path_tag(path)}});
    co_return LiveExit{LiveExit::Reason{"local_io"}};
  }
  if (!r.dir) {
    note_refusal(path, r.dir.error());
    leave_out(path, sync_skipped::kPathRefused);
    auto a = reply(id, "path_invalid", std::nullopt);
    co_return co_await std::move(a);
  }
  if (!r.temp) {
    logging::warn("sync", fmt::format("live: temp file not created: {}", sync_engine::io_kind_text(r.temp.error())),
                  {{"path", path_tag(path)}});
    auto a = reply(id, "path_invalid", std::nullopt);
    co_return co_await std::move(a);
  }
  t.dir.emplace(std::move(*r.dir));
  t.temp.emplace(std::move(*r.temp));
  // An empty file has no chunk to wait for, so on_data would never finish it; it lands right away.
  if (size == 0) {
    auto landing = land(id, std::move(in));
    co_return co_await std::move(landing);
  }
  // A transfer replaced under the same id drops its temporary.
  if (auto old = incoming_.find(id); old != incoming_.end()) end_off_loop(std::move(old->second));
  incoming_.insert_or_assign(id, std::move(in));
  json::Object need;
  need.push_back("type", "need");
  need.push_back("id", id);
  // The whole content is asked for from its start. For a size of 10, on_data hands the transfer to
  // land once 10 bytes are in.
  need.push_back("offset", 0);
  auto sending = send_value(std::move(need));
  co_return co_await std::move(sending);
}

// A name is taken if the base lists it, even with no file on disk, or if anything at all has it on
// disk; lstat also counts a link whose target is gone. The function reads `base_` when it is
// called, so the base must not change while a pool job uses it.
std::function<bool(const std::string&)> Live::copy_taken() const {
  return [this](const std::string& candidate) {
    if (base_.contains(candidate)) return true;
    struct ::stat st{};
    return lstat_ok(root_ / candidate, st);
  };
}

std::optional<std::string> Live::pick_copy_path(const std::string& path, const conflict::CopyStamp& stamp) const {
  return sync_engine::pick_copy_path(path, stamp, copy_taken());
}

// A local version displaced by a landing stays beside the file as a local conflict copy, which
// goes up with its conflict record; one that could not be read is found by the next scan.
void Live::keep_local_copy(const sync_engine::In& t, const std::string& copy_name,
                           const std::optional<sync_engine::KeptCopy>& kept) {
  if (!kept) {
    on_fs_rel(sync_engine::beside(t.path, copy_name));
    return;
  }
  Out copy = Out::put(kept->info.copy_path, kept->sha256, std::string(), kept->size, kept->mode);
  copy.conflict = kept->info;
  outgoing_.push_back(std::move(copy));
}

// Bypasses the cursor book: the change stays pending until the runner sends it again.
asio::awaitable<Outcome> Live::reject_checksum(const std::string& id) {
  auto sending = send_value(sync_engine::answer_frame(id, "checksum", std::nullopt));
  co_return co_await std::move(sending);
}

// Adds a chunk to its transfer and lands the transfer once all its bytes are in. A chunk that
// can't be decoded names no change to answer, so it leads to a reconnect; one for an unknown id is
// dropped, as its transfer may have ended already.
asio::awaitable<Outcome> Live::on_data(std::string_view frame) {
  auto chunk = sync_engine::decode_chunk(frame);
  if (!chunk) co_return LiveExit{LiveExit::Reconnect{}};
  auto it = incoming_.find(chunk->id);
  if (it == incoming_.end()) co_return std::nullopt;
  sync_engine::In& t = it->second->file;
  const std::uint64_t n = chunk->content.size();
  if (!t.fits(chunk->offset, n, chunk_bytes_)) {
    // Copied because `it->first` ends with the erase. The paths are released first for the same
    // reason: `t` lies inside the entry.
    const std::string id = it->first;
    release_path(t.path);
    release_path(t.destination());
    end_off_loop(std::move(it->second));
    incoming_.erase(it);
    auto sending = reject_checksum(id);
    co_return co_await std::move(sending);
  }
  auto taking = sync_engine::take_chunk(t, chunk->content);
  // The local write failed: the transfer is dropped and the session ends, with no answer given for
  // the change.
  if (auto w = co_await std::move(taking); !w) {
    end_off_loop(std::move(it->second));
    incoming_.erase(it);
    co_return LiveExit{LiveExit::Reason{"local_io"}};
  }
  if (t.received < t.size) co_return std::nullopt;
  const std::string id = it->first;
  // Taken out of `incoming_` before landing, which frees its slot and lets a late chunk for this
  // id find nothing.
  std::unique_ptr<In> done = std::move(it->second);
  incoming_.erase(it);
  auto landing = land(id, std::move(done));
  co_return co_await std::move(landing);
}

// Ending a transfer closes and removes its temporary, which may wait for the disk, so the pool
// does it. A null transfer is ignored, and nobody waits for the job.
void Live::end_off_loop(std::unique_ptr<In> in) {
  if (in) (void)rt::start_blocking([gone = std::move(in)] { return true; });
}

// Owns the transfer to its end. The digest is checked first, then the pool syncs and places the
// file, and back on this task the base, the counts and the outgoing copies follow what land_file
// reports. The answer goes out last, so success is never reported ahead of the file.
asio::awaitable<Outcome> Live::land(const std::string& id, std::unique_ptr<In> in) {
  sync_engine::In& t = in->file;
  // Paths held back while this transfer was busy are looked at again, whatever its end.
  release_path(t.path);
  release_path(t.destination());
  if (!t.matches()) {
    // Logged before the hand-off below, since `t` lies inside `in`.
    logging::warn("sync", "live: checksum mismatch, rejected", {{"path", path_tag(t.path)}});
    end_off_loop(std::move(in));  // removes the temporary
    auto sending = reject_checksum(id);
    co_return co_await std::move(sending);
  }
  // The sync and the rename wait for the disk, a copy's record and a displaced version's are
  // synced writes to the store: all on the blocking pool, while this task waits and nothing
  // else touches the transfer or the base that names the copies taken. The temporary ends
  // there too.
  using K = sync_engine::Landing::Kind;
  auto landing = rt::spawn_blocking([&] {
    // A version the disk may not hold is never answered as landed.
    if (::fsync(t.temp->fd()) != 0) {
      sync_engine::Landing failed;
      failed.kind = K::Failed;
      failed.io = std::error_code(errno, std::system_category());
      // Dropped here, so that the removal too happens on the pool.
      t.temp.reset();
      return failed;
    }
    return sync_engine::land_file(root_, t, *parked_, copy_taken());
  });
  const sync_engine::Landing landed = co_await std::move(landing);
  // Done ahead of the switch, because a displaced local version must be followed up whatever the
  // outcome.
  if (landed.kept) keep_local_copy(t, *landed.kept, landed.kept_version);
  switch (landed.kind) {
    // Ends the session without an answer to this change.
    case K::NotHeld:
      in.reset();
      co_return LiveExit{LiveExit::Reason{"local_io"}};
    case K::Failed:
      logging::warn("sync", fmt::format("live: rename failed: {}", sync_engine::io_kind_text(landed.io)),
                    {{"path", path_tag(t.path)}});
      [[fallthrough]];
    case K::Invalid: {
      // A failed rename shares this answer, but only a refused path is noted and listed as
      // skipped.
      if (landed.kind == K::Invalid) {
        note_refusal(t.path, landed.refusal);
        leave_out(t.path, sync_skipped::kPathRefused);
      }
      in.reset();
      auto a = reply(id, "path_invalid", std::nullopt);
      co_return co_await std::move(a);
    }
    case K::Conflict: {
      // The edit made here while the bytes were coming is pushed by the next scan.
      const std::string path = t.path;
      // `path` was copied first, as `t` ends with this reset.
      in.reset();
      rejected_paths_.insert(path);
      on_fs_rel(path);
      auto a = reply(id, "conflict", landed.current);
      co_return co_await std::move(a);
    }
    case K::Placed:
    case K::Copy:
      break;
  }
  base_dirty_ = true;
  clear_skipped(t.path);
  if (in->session && ctx_.sessions) ctx_.sessions->applied(ctx_.options.sync_folder_id, *in->session);
  // Without a conflict the bytes are at the path itself, so the base takes their digest. With one
  // they went to the copy path.
  if (!t.conflict) {
    base_.insert_or_assign(t.path, t.expected_sha256);
    count(Direction::Pull, in->origin, t.path, t.size);
  } else {
    sync_engine::ConflictInfo info = *t.conflict;
    Out copy = Out::put(info.copy_path, t.expected_sha256, std::string(), t.size, t.mode);
    copy.conflict = info;
    // The copy is a new file here, so it is sent up together with its conflict record.
    outgoing_.push_back(std::move(copy));
    // The disk still holds the local version. Once the base has the cloud digest, another look at
    // the path finds the local file changed against it; a conflict that needs confirming leaves
    // the base entry as it was.
    if (!info.requires_confirm) {
      base_.insert_or_assign(t.path, t.expected_sha256);
      on_fs_rel(t.path);
    }
    count(Direction::Pull, in->origin, info.copy_path, t.size);
  }
  in.reset();
  auto a = reply(id, std::nullopt, std::nullopt);
  co_return co_await std::move(a);
}

// Removes a path only if the disk still holds the version the delete was meant for. A file changed
// here is kept and answered as a conflict, and its base entry is dropped so that it counts as new.
asio::awaitable<Outcome> Live::on_delete(const std::string& id, const json::Object& f, const std::string& path,
                                         const std::string& origin) {
  clear_skipped(path);
  auto looking = sync_engine::look_local(root_, path);
  const sync_engine::LocalLook look = co_await std::move(looking);
  const auto& local = look.state;
  if (!local) {
    auto a = reply(id, "path_invalid", std::nullopt);
    co_return co_await std::move(a);
  }
  // Already gone: the delete counts as done, so a repeated one gets the same answer.
  if (!*local) {
    base_.erase(path);
    base_dirty_ = true;
    auto a = reply(id, std::nullopt, std::nullopt);
    co_return co_await std::move(a);
  }
  const std::string cur = **local;
  const std::filesystem::path full = root_ / path;
  if (cur == sync_engine::kDirMarker) {
    // Stays false when the directory can't be opened, which rejects the delete. Any entry besides
    // "." and ".." counts, also one the sync leaves out.
    bool empty = false;
    if (DIR* d = ::opendir(full.c_str())) {
      empty = true;
      while (dirent* e = ::readdir(d)) {
        if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") empty = false;
      }
      ::closedir(d);
    }
    // rmdir fails if something was added since the listing, so a new file there is not lost.
    if (empty && ::rmdir(full.c_str()) == 0) {
      count(Direction::Pull, origin, path, 0);
      auto a = reply(id, std::nullopt, std::nullopt);
      co_return co_await std::move(a);
    }
    logging::info("sync", "live: incoming delete of a non-empty directory rejected", {{"path", path_tag(path)}});
    auto a = reply(id, "conflict", std::string(sync_engine::kDirMarker));
    co_return co_await std::move(a);
  }
  const std::string base_sha = json::string_or(f, "base_sha256");
  auto b = base_.find(path);
  std::string now = cur;
  // The frame's digest decides; the base is asked only when the frame has none. With "aa" in the
  // frame, a file of "aa" is removed and one of "bb" is kept. With none in the frame, a file of
  // "bb" is removed if the base says "bb" too.
  if (cur == base_sha || (base_sha.empty() && b != base_.end() && b->second == cur)) {
    // Moved aside and judged there: a save made since the check stays. The park's record is a
    // synced write to the store and the judging reads the file: on the blocking pool, while
    // this task waits and nothing else touches the base that names the copies taken.
    const auto stamp = conflict::CopyStamp::from_unix_ms(clock_.now_ms());
    auto removing = rt::spawn_blocking([&]() -> std::expected<sync_engine::Removed, std::error_code> {
      std::error_code io;
      auto dir = sync_engine::TargetDir::open(root_, path, &io);
      if (!dir) return std::unexpected(io);
      return sync_engine::remove_checked(*dir, cur, sync_engine::local_copy_names(path, stamp, copy_taken()),
                                         sync_engine::Parking{parked_.get(), path, {}, {}});
    });
    const std::expected<sync_engine::Removed, std::error_code> removed = co_await std::move(removing);
    if (removed && removed->removed) {
      base_.erase(path);
      base_dirty_ = true;
      count(Direction::Pull, origin, path, 0);
      auto a = reply(id, std::nullopt, std::nullopt);
      co_return co_await std::move(a);
    }
    // An error is not a local change: the base keeps its entry, and the answer gives the digest
    // seen before the try.
    if (!removed) {
      logging::warn("sync", fmt::format("live: delete failed: {}", sync_engine::io_kind_text(removed.error())),
                    {{"path", path_tag(path)}});
      auto a = reply(id, "conflict", cur);
      co_return co_await std::move(a);
    }
    // The file was not removed, so the answer gives the digest found during the try rather than
    // the older one.
    now = removed->current;
    if (removed->kept) on_fs_rel(sync_engine::beside(path, *removed->kept));
  }
  logging::info("sync", "live: incoming delete of a locally changed file, keeping it", {{"path", path_tag(path)}});
  // The latest three paths are kept, newest first, while the count goes on: after a, b, c and d
  // the list is d, c, b and the count has risen by four.
  kept_local_.push_front(path);
  if (kept_local_.size() > 3) kept_local_.resize(3);
  ++kept_local_count_;
  // Without a base entry the kept file no longer looks like a known version, and the second look
  // can push it as new.
  base_.erase(path);
  base_dirty_ = true;
  on_fs_rel(path);
  auto a = reply(id, "conflict", now);
  co_return co_await std::move(a);
}

// Gives the base entry, or all entries below a directory, their new path. For a move from "a" to
// "b", "a/x/y" becomes "b/x/y"; the slash in the prefix keeps "ab/z" out. `v` is the digest at the
// path, or the directory marker.
void Live::move_base(const std::string& from, const std::string& to, const std::string& v) {
  if (v == sync_engine::kDirMarker) {
    const std::string prefix = from + "/";
    std::vector<std::pair<std::string, std::string>> moved;
    for (auto it = base_.lower_bound(prefix); it != base_.end() && it->first.starts_with(prefix);) {
      // Collected first and inserted after the loop, so that new entries can't turn up in the
      // range being walked.
      moved.emplace_back(to + "/" + it->first.substr(prefix.size()), it->second.str());
      it = base_.erase(it);
    }
    for (auto& [k, val] : moved) base_.insert_or_assign(std::move(k), std::move(val));
  } else {
    base_.erase(from);
    base_.insert_or_assign(to, v);
  }
  base_dirty_ = true;
}

// Accepts a move in two cases: it has already happened here, or the old path holds the expected
// version and the new one is free. Anything else changes no base entry and is answered as a
// conflict. The optional digest and size are checked first, against whichever end has the file.
asio::awaitable<Outcome> Live::on_move(const std::string& id, const json::Object& f, const std::string& path,
                                       const std::string* from, const std::string& origin) {
  if (!from) {
    auto a = reply(id, "path_invalid", std::nullopt);
    co_return co_await std::move(a);
  }
  const std::string base_sha = json::string_or(f, "base_sha256");
  std::optional<std::string> sha;
  if (const std::string* s = json::string_member(f, "sha256"); s && !s->empty()) sha = *s;
  const std::optional<std::uint64_t> size = json::u64_member(f, "size");
  auto looking_from = sync_engine::look_local(root_, *from);
  const sync_engine::LocalLook from_look = co_await std::move(looking_from);
  auto looking_to = sync_engine::look_local(root_, path);
  const sync_engine::LocalLook to_look = co_await std::move(looking_to);
  const auto& lf = from_look.state;
  const auto& lt = to_look.state;
  if (!lf || !lt) {
    clear_skipped(*from);
    if (!lt) note_refusal(path, lt.error());
    auto a = reply(id, "path_invalid", std::nullopt);
    co_return co_await std::move(a);
  }
  // With the old path gone, the file at the new one is taken as the source, which covers a move
  // already made here.
  const bool source_is_from = lf->has_value();
  const std::optional<std::string> source = source_is_from ? *lf : *lt;
  // The captures live in `mismatch` itself, so the coroutine it returns has to be awaited before
  // on_move ends, as both uses do.
  auto mismatch = [&](const char* line) -> asio::awaitable<Outcome> {
    logging::info("sync", line, {{"from", path_tag(*from)}, {"to", path_tag(path)}});
    rejected_paths_.insert(path);
    auto a = reply(id, "conflict", source.value_or(std::string()));
    co_return co_await std::move(a);
  };
  // With neither end present, a frame that names a digest fails here; one without a digest goes on
  // to the conflict at the end.
  if (sha && (!source || *source != *sha)) {
    auto m = mismatch("live: incoming move sha256 does not match local");
    co_return co_await std::move(m);
  }
  if (size) {
    // Only a regular file's size is compared: a directory, or a path lstat can't read, passes this
    // check.
    struct ::stat st{};
    if (lstat_ok(root_ / (source_is_from ? *from : path), st) && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) != *size) {
      auto m = mismatch("live: incoming move size does not match local");
      co_return co_await std::move(m);
    }
  }
  // The frame's base digest comes before our own entry. With neither, this stays empty, and both
  // ways to accept the move are closed.
  std::optional<std::string> expected;
  if (!base_sha.empty()) {
    expected = base_sha;
  } else if (auto b = base_.find(*from); b != base_.end()) {
    expected = b->second.str();
  }
  // The move is already done on disk, so only the base has to follow.
  if (!*lf && *lt && expected && **lt == *expected) {
    move_base(*from, path, **lt);
    clear_skipped(*from);
    auto a = reply(id, std::nullopt, std::nullopt);
    co_return co_await std::move(a);
  }
  // A refused destination is noted but not answered here: `ready` stays false and the conflict
  // answer below takes over.
  bool ready = false;
  if (auto made = sync_engine::ensure_parent(root_, path); !made) {
    note_refusal(path, made.error());
  } else if (auto safe = sync_engine::safe_target(root_, path); !safe) {
    note_refusal(path, safe.error());
  } else {
    ready = true;
  }
  if (*lf && expected && **lf == *expected && ready && !*lt) {
    // The destination was checked empty just now: a file made there since is never replaced,
    // and a source saved since the check moves with its new content, which the next scan pushes.
    auto source = sync_engine::TargetDir::open(root_, *from);
    auto target = sync_engine::TargetDir::open(root_, path);
    std::expected<sync_engine::Moved, std::error_code> m = sync_engine::Moved{};
    // If either directory can't be opened or the move isn't made, control falls through to the
    // conflict answer and the base stays as it was.
    if (source && target) m = sync_engine::move_checked(*source, *target, **lf);
    if (m && m->moved) {
      move_base(*from, path, **lf);
      clear_skipped(*from);
      count(Direction::Pull, origin, path, 0);
      if (m->changed) on_fs_rel(path);
      auto a = reply(id, std::nullopt, std::nullopt);
      co_return co_await std::move(a);
    }
  }
  logging::info("sync", "live: incoming move does not match local, comparing again later",
                {{"from", path_tag(*from)}, {"to", path_tag(path)}});
  rejected_paths_.insert(path);
  // The digest at the old path, or an empty string when nothing is there.
  auto a = reply(id, "conflict", lf->value_or(std::string()));
  co_return co_await std::move(a);
}

}  // namespace sync_live
