// The session of one file channel connection: frames in, decisions through the session's
// book, bytes and frames out. Everything runs on the session's strand, one frame at a time.

#include "sync_engine/path_parts.h"
#include "sync_engine/session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "chan/ticket_frame.h"
#include "json/members.h"
#include "json/parse.h"
#include "json/write.h"
#include "logging/log.h"
#include "rt/once_cell.h"
#include "rt/queue.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "sync_engine/conflict_copy.h"
#include "sync_engine/frames.h"
#include "sync_engine/hash_file.h"
#include "sync_engine/incoming.h"
#include "sync_engine/local_sha.h"
#include "sync_engine/parked.h"
#include "sync_engine/path_tag.h"
#include "sync_engine/push_stream.h"
#include "sync_engine/replace.h"
#include "sync_engine/safe_target.h"
#include "sync_engine/scan.h"

namespace sync_engine {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kPageEntries = 2000;
constexpr std::size_t kWindow = 8;
constexpr std::size_t kPullWindow = 16;
// Files received whole and synced together; each holds two descriptors until it lands.
constexpr std::size_t kLandBatch = 64;
// Corked frames leave at the latest at this many, this many bytes, or after this many events
// (a peer that never pauses still hears from us).
constexpr std::size_t kCorkFrames = 64;
constexpr std::size_t kCorkBytes = 256 * 1024;
constexpr std::size_t kCorkEvents = 16;
// A control frame longer than this is parsed on the blocking pool.
constexpr std::size_t kParseInline = 64 * 1024;
// A file of one chunk up to this size goes out among the corked frames.
constexpr std::uint64_t kCorkedFileBytes = 64 * 1024;

json::Value change_frame(const std::string& id, const Out& out) {
  json::Object o;
  o.push_back("type", "change");
  o.push_back("id", id);
  o.push_back("op", out.del ? "delete" : "put");
  o.push_back("path", out.path);
  if (!out.del) {
    o.push_back("kind", "file");
    o.push_back("sha256", out.sha256);
    o.push_back("size", json::Value::u64(out.size));
    o.push_back("mode", out.mode);
  }
  o.push_back("base_sha256", out.base_sha256);
  return o;
}

// The tick period: the smallest duration over 4, within 10 ms and 1 s.
std::int64_t tick_period(const SyncOptions& o) {
  const auto smallest = std::min({o.phase_timeout, o.ping_interval, o.idle_timeout}).count();
  return std::clamp<std::int64_t>(smallest / 4, 10, 1000);
}

}  // namespace

zv_filter::Filter make_filter(const ChannelTicket& ticket, std::uint32_t rules) {
  zv_filter::Filter f = zv_filter::Filter::with_version(false, rules);
  if (!ticket.user_excludes.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < ticket.user_excludes.size(); ++i) {
      if (i) joined += '\n';
      joined += ticket.user_excludes[i];
    }
    zv_filter::Filter extended = f;
    if (extended.add_gitignore("", joined)) f = std::move(extended);
  }
  return f;
}

Session::Session(SyncEngine& engine, const ChannelTicket& ticket, SyncBase& base, SyncSummary& summary,
                 ResumeState& resume)
    : engine_(engine),
      ticket_(ticket),
      base_(base),
      summary_(summary),
      resume_(resume),
      hello_(ticket.filter_hello()),
      rules_(hello_.version),
      filter_(make_filter(ticket, rules_)) {
  book.direction = engine.options().direction;
  last_message_ = progress_at_ = last_ping_ = now();
}

std::int64_t Session::now() const { return engine_.clock().mono_ms(); }
void Session::touch() { progress_at_ = now(); }

void Session::emit_progress(bool force) {
  const auto& cb = engine_.progress_cb();
  if (!cb) return;
  const std::int64_t t = now();
  if (!force && last_callback_ && t - *last_callback_ < 200) return;
  last_callback_ = t;
  cb(book.progress);
}

asio::awaitable<Step> Session::send_value(json::Value v) {
  auto queueing = queue_frame(true, json::to_string(v));
  co_return co_await std::move(queueing);
}

asio::awaitable<Step> Session::queue_frame(bool text, std::string data) {
  if (send_failed_) co_return Closed{1006};
  corked_bytes_ += data.size();
  corked_.push_back(OutFrame{text, std::move(data)});
  if (corked_.size() < kCorkFrames && corked_bytes_ < kCorkBytes) co_return Step{};
  auto flushing = flush_frames();
  co_return co_await std::move(flushing);
}

asio::awaitable<Step> Session::flush_frames() {
  if (send_failed_) co_return Closed{1006};
  if (corked_.empty()) co_return Step{};
  // Held here until the write is done: the batch views them.
  std::vector<OutFrame> frames = std::move(corked_);
  corked_.clear();
  corked_bytes_ = 0;
  events_corked_ = 0;
  std::vector<net::WsOutMessage> views;
  views.reserve(frames.size());
  for (const OutFrame& f : frames) views.push_back(net::WsOutMessage{f.text, f.data});
  auto sending = chan::send_batch(*link_, views, send_timers());
  const chan::SendEnd end = co_await std::move(sending);
  co_return unsent(end);
}

chan::SendTimers Session::send_timers() const {
  const SyncOptions& o = engine_.options();
  return chan::SendTimers{o.idle_timeout, progress_at_ + o.phase_timeout.count(), engine_.cancel_token(),
                          engine_.shared_clock()};
}

// A send the peer did not take in time is a silent link, whichever of the timers ran out: the
// link is dropped and the run reconnects.
Step Session::unsent(chan::SendEnd end) {
  if (end == chan::SendEnd::Sent) return Step{};
  send_failed_ = true;
  if (end == chan::SendEnd::Stopped) return SyncError{SyncError::Kind::Cancelled, {}, std::nullopt};
  if (end == chan::SendEnd::TimedOut) logging::info("sync", "file channel idle, reconnecting");
  return Closed{1006};
}

// ---- the loop ----

// Messages and ticks that may wait for the loop.
constexpr std::size_t kEventsHeld = 16;

asio::awaitable<SessionOutcome> Session::serve(chan::Link& link) {
  link_ = &link;
  using Event = std::variant<chan::Msg, Tick, Stop, Synced>;
  // While the loop is behind, the link is not read: a runner that sends without pause waits
  // instead of filling this computer's memory.
  auto [tx, rx] = rt::bounded_channel<Event>(kEventsHeld);
  auto ex = co_await asio::this_coro::executor;
  rt::CancelToken done;         // the loop has ended: the helpers stop
  rt::CancelToken reader_gone;  // the reader has left the link

  auto opening = [&]() -> asio::awaitable<chan::SendEnd> {
    if (!link.is_mux()) {
      auto t = chan::send_text(link, chan::ticket_frame(ticket_.ticket), send_timers());
      if (chan::SendEnd e = co_await std::move(t); e != chan::SendEnd::Sent) co_return e;
    }
    // Every connection compares everything again: a cursor kept from an acknowledgement of an
    // earlier connection is never offered, or a runner would answer with changes since it and
    // no manifest.
    auto h = chan::send_text(link,
                             hello_frame(engine_.options().device_id, engine_.options().sync_folder_id, hello_,
                                         ticket_.user_excludes, ticket_.initial_upload, std::nullopt),
                             send_timers());
    co_return co_await std::move(h);
  };
  auto opened = opening();
  if (Step s = unsent(co_await std::move(opened)); !goes_on(s)) {
    if (auto* ws = link.websocket()) ws->abort();
    if (auto* c = std::get_if<Closed>(&s)) co_return *c;
    co_return std::get<SyncError>(std::move(s));
  }

  // The reader is the only task that reads the link; it runs on this strand, so the link is
  // never touched from two threads. It stamps each message's arrival as it reads it: a long
  // step of the loop (a whole file sent for one "need") must not make messages that came
  // meanwhile look old to the idle check.
  auto clock = &engine_.clock();
  asio::co_spawn(
      ex,
      [&link, tx = tx, reader_gone, arrived = arrived_, clock]() -> asio::awaitable<void> {
        for (;;) {
          auto receiving = chan::recv(link);
          chan::Msg m = co_await std::move(receiving);
          arrived->store(clock->mono_ms(), std::memory_order_relaxed);
          const bool last = m.kind == chan::Msg::Kind::Close || m.kind == chan::Msg::Kind::Lost ||
                            m.kind == chan::Msg::Kind::Error || m.kind == chan::Msg::Kind::Eof;
          auto pushing = tx.push(std::move(m));
          if (!co_await std::move(pushing) || last) break;
        }
        reader_gone.cancel();
      },
      asio::detached);
  const std::int64_t period = tick_period(engine_.options());
  // At most one tick waits in the queue: behind a busy loop, ticks would pile up and then run
  // back to back against instants that were current when they were queued.
  asio::co_spawn(
      ex,
      [tx = tx, done, clock, period, queued = tick_queued_]() -> asio::awaitable<void> {
        for (;;) {
          if (!queued->exchange(true) && !tx.send(Tick{})) co_return;
          auto sleeping = rt::sleep_or_cancel(done, *clock, rt::Millis(period));
          if (co_await std::move(sleeping) == rt::SleepOutcome::Cancelled) co_return;
        }
      },
      asio::detached);
  rt::CancelToken cancel = engine_.cancel_token();
  asio::co_spawn(
      ex,
      [tx = tx, done, cancel]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto either = cancel.cancelled() || done.cancelled();
        co_await std::move(either);
        if (cancel.is_cancelled()) tx.send(Stop{});
      },
      asio::detached);
  synced_ = [tx = tx] { tx.send(Synced{}); };
  tx.reset();

  SessionOutcome outcome = Closed{1006};
  bool peer_ended = false;
  for (;;) {
    // Files received whole land when nothing else waits, or when a batch is full: their
    // flushes then overlap instead of each stalling the loop in turn.
    std::optional<Event> ev;
    const bool landing = !ready_.empty() || !flush_.empty();
    if ((landing && ready_.size() < kLandBatch) || !corked_.empty()) ev = rx.try_pop();
    if (!ev || events_corked_ >= kCorkEvents) {
      auto flushing = flush_frames();
      if (!goes_on(co_await std::move(flushing))) break;  // the link failed: closed, 1006
    }
    if (!ev) prefetch();
    // Landing waits for the batch before to be synced. While that sync runs and data for
    // files asked for is on its way, the loop takes the data instead: the files that come
    // meanwhile join the next batch, so a slow sync makes large batches rather than stalls.
    const bool synced = std::all_of(flush_.begin(), flush_.end(), [](const auto& share) { return share->get() != nullptr; });
    const bool land_now = landing && (synced || ready_.size() >= kLandBatch || pulls_.empty());
    Step step;
    if (!ev && land_now) {
      auto landing = land_ready();
      step = co_await std::move(landing);
    } else if (!ev) {
      auto popping = rx.pop();
      ev = co_await std::move(popping);
      if (!ev) break;
    }
    if (!ev) {
      // A batch landed.
    } else if (std::holds_alternative<Stop>(*ev)) {
      outcome = SyncError{SyncError::Kind::Cancelled, {}, std::nullopt};
      break;
    } else if (std::holds_alternative<Synced>(*ev)) {
      // The next turn lands the batch once all of its sync is done.
    } else if (std::holds_alternative<Tick>(*ev)) {
      tick_queued_->store(false);
      auto ticking = on_tick();
      step = co_await std::move(ticking);
    } else {
      chan::Msg& m = std::get<chan::Msg>(*ev);
      switch (m.kind) {
        case chan::Msg::Kind::Text: {
          last_message_ = now();
          auto handling = on_text(m.data);
          step = co_await std::move(handling);
          break;
        }
        case chan::Msg::Kind::Binary: {
          auto handling = on_data(m.data);
          step = co_await std::move(handling);
          break;
        }
        case chan::Msg::Kind::Other:
          last_message_ = now();
          break;
        case chan::Msg::Kind::Close:
          peer_ended = true;
          step = Closed{m.code.value_or(1006)};
          break;
        default:
          peer_ended = true;
          step = Closed{1006};
          break;
      }
    }
    if (!corked_.empty()) ++events_corked_;
    if (send_failed_ && goes_on(step)) step = Closed{1006};
    if (!goes_on(step)) {
      if (auto* c = std::get_if<Closed>(&step)) {
        outcome = *c;
      } else {
        outcome = std::get<SyncError>(std::move(step));
      }
      break;
    }
    auto taking = take_waiting();
    Step taken = co_await std::move(taking);
    if (!goes_on(taken)) {
      if (auto* c = std::get_if<Closed>(&taken)) {
        outcome = *c;
      } else {
        outcome = std::get<SyncError>(std::move(taken));
      }
      break;
    }
    auto pumping = pump();
    Step pumped = co_await std::move(pumping);
    if (auto* c = std::get_if<Closed>(&pumped)) {
      outcome = *c;
      break;
    }
    if (book.finished(pulls_.empty() && waiting_.empty() && ready_.empty() && flush_.empty() && unanswered_.empty())) {
      emit_progress(true);
      outcome = Finished{book.another_round};
      break;
    }
  }
  // What waits still goes out ahead of the close, unless the link is what failed.
  if (!std::holds_alternative<Closed>(outcome)) {
    auto flushing = flush_frames();
    const bool sent = goes_on(co_await std::move(flushing));
    if (!sent && std::holds_alternative<Finished>(outcome)) outcome = Closed{1006};
  }

  // Ending the connection: helpers stop, the link is closed (normally unless it ended
  // closed), the reader leaves it, and half-received files are removed.
  done.cancel();
  rx.close();
  if (!peer_ended) {
    if (std::holds_alternative<Closed>(outcome)) {
      if (auto* ws = link.websocket()) {
        ws->abort();
      } else {
        link.stream()->close(1000, {});
      }
    } else {
      auto closing = chan::close(link, chan::CloseRequest{1000, {}}, std::chrono::seconds(10));
      co_await std::move(closing);
      if (auto* ws = link.websocket()) ws->abort();
    }
  }
  auto leaving = reader_gone.cancelled();
  co_await std::move(leaving);
  // The runner sent more than a message may hold; the next connection would bring it again, so
  // the run ends here, whatever else (a send on the closed link) ended the connection first.
  if (link.refused_message() && std::holds_alternative<Closed>(outcome)) {
    outcome = SyncError::protocol("message too big");
  }
  pulls_.clear();
  ready_.clear();
  flush_.clear();
  flushing_.reset();
  unanswered_.clear();
  waiting_.clear();
  corked_.clear();
  prefetched_.clear();
  synced_ = nullptr;
  link_ = nullptr;
  co_return outcome;
}

asio::awaitable<Step> Session::pump() {
  while (book.pending.size() < kWindow && !book.queue.empty()) {
    Out out = std::move(book.queue.front());
    book.queue.pop_front();
    const std::string id = book.next_id();
    json::Value frame = change_frame(id, out);
    book.pending.emplace(id, std::move(out));
    auto sending = send_value(std::move(frame));
    Step s = co_await std::move(sending);
    if (!goes_on(s)) co_return s;
    touch();
  }
  co_return Step{};
}

asio::awaitable<Step> Session::on_tick() {
  const std::int64_t t = now();
  const SyncOptions& o = engine_.options();
  if (t - last_ping_ >= o.ping_interval.count()) {
    last_ping_ = t;
    json::Object ping;
    ping.push_back("type", "ping");
    ping.push_back("t", json::Value::i64(engine_.clock().now_ms()));
    auto sending = send_value(std::move(ping));
    Step s = co_await std::move(sending);
    if (!goes_on(s)) co_return s;
  }
  // Control frames are traffic for the idle time-out only: progress has its own instant.
  if (link_ && control_.arrived(*link_)) last_message_ = t;
  last_message_ = std::max(last_message_, arrived_->load(std::memory_order_relaxed));
  if (t - last_message_ >= o.idle_timeout.count()) {
    logging::info("sync", "file channel idle, reconnecting");
    co_return Closed{1006};
  }
  if (t - progress_at_ >= o.phase_timeout.count()) {
    std::string word = !book.local_sent        ? "welcome_timeout"
                       : !book.runner_complete ? "manifest_timeout"
                       : !book.pending.empty() ? "ack_timeout"
                                               : "pull_timeout";
    co_return SyncError{SyncError::Kind::Timeout, std::move(word), std::nullopt};
  }
  co_return Step{};
}

// ---- control frames ----

asio::awaitable<Step> Session::on_text(const std::string& text) {
  auto parse = [&text] { return json::parse(text); };
  std::optional<decltype(parse())> parsed;
  if (text.size() > kParseInline) {
    // A page of the runner's manifest takes a while to read: the blocking pool reads it.
    auto parsing = rt::spawn_blocking(parse);
    parsed.emplace(co_await std::move(parsing));
  } else {
    parsed.emplace(parse());
  }
  if (!*parsed) co_return SyncError::protocol("control frame is not JSON");
  resume_.on_parsed_frame(**parsed);
  if (!(*parsed)->is_object()) co_return Step{};
  const json::Object& f = (*parsed)->as_object();
  const std::string type = json::string_or(f, "type");
  if (type == "welcome") {
    touch();
    auto w = on_welcome(f);
    co_return co_await std::move(w);
  }
  if (type == "manifest") {
    touch();
    auto taking = on_manifest(f);
    if (Step s = co_await std::move(taking); !goes_on(s)) co_return s;
    auto reporting = report_due();
    co_await std::move(reporting);
    co_return Step{};
  }
  if (type == "need") {
    touch();
    auto n = on_need(f);
    co_return co_await std::move(n);
  }
  if (type == "ack") {
    touch();
    auto a = on_ack(f);
    co_await std::move(a);
    co_return Step{};
  }
  if (type == "reject") {
    touch();
    auto it = book.pending.find(json::string_or(f, "id"));
    if (it == book.pending.end()) co_return Step{};
    Out out = std::move(it->second);
    prefetched_.erase(it->first);
    book.pending.erase(it);
    book.on_rejected(std::move(out), json::string_or(f, "code"), summary_);
    co_return Step{};
  }
  if (type == "change") {
    touch();
    auto c = on_change(**parsed);
    co_return co_await std::move(c);
  }
  if (type == "ping") {
    auto s = send_value(pong_for(f));
    co_return co_await std::move(s);
  }
  if (type == "error") {
    auto e = on_error(f);
    co_return co_await std::move(e);
  }
  co_return Step{};
}

asio::awaitable<Step> Session::on_welcome(const json::Object& f) {
  if (auto v = json::positive_member(f, "max_chunk_bytes")) chunk_ = std::min<std::uint64_t>(*v, kDefaultChunk);
  if (auto v = json::positive_member(f, "max_file_bytes")) book.file_limit = *v;
  if (auto v = json::positive_member(f, "project_max_bytes")) engine_.learn_limit(*v);
  if (book.local_sent) co_return Step{};
  auto negotiated = hello_.negotiated(json::Value(f));
  if (!negotiated) co_return SyncError::protocol(negotiated.error());
  if (*negotiated != rules_) {
    logging::info("sync", "file sync: runner picked another filter rules version", {{"from", rules_}, {"to", *negotiated}});
    rules_ = *negotiated;
    filter_ = make_filter(ticket_, rules_);
    std::filesystem::path root = engine_.root();
    std::vector<std::string> excludes = ticket_.user_excludes;
    const std::uint32_t rules = rules_;
    // Nothing of ours waits behind the scan.
    auto sending = flush_frames();
    if (Step s = co_await std::move(sending); !goes_on(s)) co_return s;
    try {
      auto scanning = rt::spawn_blocking([root, excludes, rules] {
        return scan_versioned(root, excludes, rules, blocking_hash_pool());
      });
      auto scanned = co_await std::move(scanning);
      if (!scanned) co_return scanned.error();
      book.local = std::move(*scanned);
    } catch (...) {
      co_return SyncError::local_io("scan aborted");
    }
  }
  auto sending = send_manifest();
  co_return co_await std::move(sending);
}

namespace {

// Pages of the local manifest written ahead of the one being sent.
constexpr std::size_t kGroupPages = 4;

struct PageGroup {
  std::vector<std::string> pages;  // frames, each ready to send
  LocalManifest::const_iterator next;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// Writes up to kGroupPages pages from `from` (one, empty and last, for an empty manifest); with
// `count`, counts the whole manifest too.
std::shared_ptr<PageGroup> write_pages(const LocalManifest& local, LocalManifest::const_iterator from, bool count) {
  auto g = std::make_shared<PageGroup>();
  if (count) {
    for (const auto& [_, e] : local) {
      if (!e.is_dir) ++g->files;
      g->bytes += e.size;
    }
  }
  auto it = from;
  do {
    json::Array entries;
    for (std::size_t n = 0; n < kPageEntries && it != local.end(); ++n, ++it) entries.push_back(it->second.manifest(it->first));
    json::Object page;
    page.push_back("type", "manifest");
    page.push_back("entries", std::move(entries));
    page.push_back("done", it == local.end());
    g->pages.push_back(json::to_string(json::Value(std::move(page))));
  } while (it != local.end() && g->pages.size() < kGroupPages);
  g->next = it;
  return g;
}

}  // namespace

asio::awaitable<Step> Session::send_manifest() {
  // Counting and writing the pages grow with the folder: they run on the blocking pool, a group
  // ahead of the one being sent, and the loop only sends them. Nothing changes the manifest
  // meanwhile, and every group started is waited for before this returns.
  const LocalManifest& local = book.local;
  auto ahead = rt::start_blocking([&local] { return write_pages(local, local.begin(), true); });
  for (bool first = true;; first = false) {
    auto waiting = ahead->wait();
    std::shared_ptr<PageGroup> group = *co_await std::move(waiting);
    if (first) logging::info("sync", "local manifest", {{"files", group->files}, {"bytes", group->bytes}});
    const bool last = group->next == local.end();
    if (!last) ahead = rt::start_blocking([&local, from = group->next] { return write_pages(local, from, false); });
    for (std::string& page : group->pages) {
      auto sending = queue_frame(true, std::move(page));
      Step s = co_await std::move(sending);
      if (goes_on(s)) continue;
      if (!last) {
        auto writing = ahead->wait();
        co_await std::move(writing);
      }
      co_return s;
    }
    if (last) break;
  }
  book.local_sent = true;
  touch();
  auto planning = plan();
  if (Step s = co_await std::move(planning); !goes_on(s)) co_return s;
  auto reporting = report_due();
  co_await std::move(reporting);
  co_return Step{};
}

asio::awaitable<Step> Session::plan() {
  if (!book.local_sent || !book.runner_complete) co_return Step{};
  // Nothing of ours waits behind the plan.
  auto sending = flush_frames();
  if (Step s = co_await std::move(sending); !goes_on(s)) co_return s;
  // The plan visits every path of both manifests and the base, and the copies held from an
  // earlier run are read from the store: both run on the blocking pool while this task waits,
  // and nothing else touches the book, the base or the summary.
  auto planning = rt::spawn_blocking([this] {
    if (!book.plan(base_, summary_)) return false;
    take_held();
    return true;
  });
  if (co_await std::move(planning)) emit_progress(true);
  co_return Step{};
}

namespace {

// Takes one page of the runner's manifest into the book.
void take_page(SessionBook& book, const json::Array& entries) {
  for (const json::Value& e : entries) {
    std::optional<ManifestEntry> m = manifest_entry(e);
    if (!m) continue;
    if (m->kind == "symlink") {
      book.runner_links.insert(std::move(m->path));
      continue;
    }
    book.runner.insert_or_assign(std::move(m->path), RemoteEntry{ContentId(m->digest), m->size, m->mode});
  }
}

}  // namespace

asio::awaitable<Step> Session::on_manifest(const json::Object& f) {
  if (const json::Value* entries = f.find("entries"); entries && entries->is_array() && !entries->as_array().empty()) {
    // On the blocking pool, like the plan: the runner's entries then live, and are let go of,
    // in memory of the pool's threads, whose allocator tidies it there and not on the loop.
    auto taking = rt::spawn_blocking([this, &entries = entries->as_array()] { take_page(book, entries); });
    co_await std::move(taking);
  }
  if (json::true_member(f, "done") && !book.runner_complete) {
    book.runner_complete = true;
    auto planning = plan();
    co_return co_await std::move(planning);
  }
  co_return Step{};
}

void Session::take_held() {
  ParkBook& records = engine_.park_book();
  for (ConflictInfo& c : records.held()) {
    auto l = book.local.find(c.copy_path);
    if (l == book.local.end() || l->second.is_dir) {
      records.reported(c.copy_path);  // the copy is gone: nothing is left to tell
      continue;
    }
    const LocalEntry& le = l->second;
    auto r = book.runner.find(c.copy_path);
    if (r != book.runner.end() && r->second.sha256 == le.sha256) {
      due_.push_back(std::move(c));  // up already, never reported
      continue;
    }
    bool carried = false;
    for (Out& o : book.queue) {
      if (!o.del && o.path == c.copy_path) {
        o.conflict = c;
        carried = true;
      }
    }
    if (auto d = book.deferred.find(c.copy_path); d != book.deferred.end()) {
      d->second.conflict = c;
      carried = true;
    }
    if (carried) continue;
    // A pull sends no local change but its copies, this one too.
    const std::string base = r != book.runner.end() ? r->second.sha256.str() : std::string();
    ++book.progress.files_total;
    book.progress.bytes_total += le.size;
    book.queue.push_back(Out{c, c.copy_path, le.sha256.str(), base, le.size, le.mode, 0, false});
  }
}

asio::awaitable<void> Session::report_due() {
  while (!due_.empty()) {
    ConflictInfo c = std::move(due_.back());
    due_.pop_back();
    auto reporting = report(std::move(c));
    co_await std::move(reporting);
  }
}

namespace {

// The runner waits for every byte of a put it was offered, and no frame withdraws one: a file
// that shrank since the scan ends the session, whose close the runner hears at once.
SyncError changed_while_sent() { return SyncError::local_io("file changed while it was sent"); }

// Opens the push's file beneath the folder and reads its first chunk from `at` into `frame`:
// the open waits on the disk when its folders are not in memory, so both run on the blocking
// pool. A refused path is an error of its own kind.
struct FirstRead {
  std::shared_ptr<posix::UniqueFd> fd;
  ChunkRead got = std::size_t{0};
  std::optional<TargetError> refused;
};

FirstRead open_and_read(const std::shared_ptr<UniqueFd>& root, const std::string& path, std::string& frame,
                        const std::string& id, std::uint64_t at, std::size_t want) {
  FirstRead r;
  std::error_code io;
  auto opened = open_source(*root, path, io);
  if (!opened) {
    if (opened.error() == TargetError::Io) r.got = std::unexpected(io);
    r.refused = opened.error();
    return r;
  }
  r.fd = std::make_shared<posix::UniqueFd>(std::move(opened->fd));
  r.got = read_chunk(r.fd->get(), frame, id, at, want);
  return r;
}

}  // namespace

void Session::prefetch() {
  const std::uint64_t small = std::min(chunk_, kCorkedFileBytes);
  for (const auto& [id, out] : book.pending) {
    if (out.del || out.size == 0 || out.size > small || prefetched_.contains(id)) continue;
    if (!source_root_) source_root_ = std::make_shared<UniqueFd>(target_detail::open_root(engine_.root()));
    // Whatever goes wrong here is met again, and answered, when the runner asks.
    const std::string& change = id;
    prefetched_.emplace(change, rt::start_blocking([root = source_root_, path = out.path, id = change, size = out.size] {
      std::string frame;
      FirstRead r = open_and_read(root, path, frame, id, 0, static_cast<std::size_t>(size));
      return r.fd && r.got && *r.got == size ? std::move(frame) : std::string();
    }));
  }
}

asio::awaitable<Step> Session::on_need(const json::Object& f) {
  auto it = book.pending.find(json::string_or(f, "id"));
  if (it == book.pending.end()) co_return Step{};
  const std::string id = it->first;
  const std::string path = it->second.path;
  const std::uint64_t size = it->second.size;
  std::uint64_t pos = json::u64_member(f, "offset").value_or(0);
  if (it->second.del || pos >= size) co_return Step{};
  auto count_sent = [this](std::uint64_t bytes) {
    book.progress.bytes_done += bytes;
    summary_.bytes += bytes;
    touch();
    emit_progress(false);
  };
  // A small file's one data frame goes out with the other frames waiting.
  auto send_whole = [this, count_sent](std::string frame, std::uint64_t bytes) {
    count_sent(bytes);
    return queue_frame(false, std::move(frame));
  };
  // Once asked for, a push is read when asked, never ahead again: its entry stays, empty.
  if (auto ahead = std::exchange(prefetched_[id], nullptr); ahead && pos == 0) {
    auto waiting = ahead->wait();
    if (std::string frame = *co_await std::move(waiting); !frame.empty()) {
      auto sending = send_whole(std::move(frame), size);
      co_return co_await std::move(sending);
    }
  }
  if (!source_root_) source_root_ = std::make_shared<UniqueFd>(target_detail::open_root(engine_.root()));
  const std::uint64_t chunk = chunk_;
  auto want = [size, chunk](std::uint64_t at) { return static_cast<std::size_t>(std::min(size - at, chunk)); };
  const bool whole = size - pos <= std::min(chunk, kCorkedFileBytes);
  // The frame a small file's chunk is read into, or the first of the push's two buffers. A FIFO
  // put in the file's place must not hold the session in its open.
  auto frames = chunk_frames_;
  std::string small_frame;
  std::string& first = whole ? small_frame : (*frames)[0];
  auto opening = rt::spawn_blocking([root = source_root_, &path, &first, &id, pos, n = want(pos)] {
    return open_and_read(root, path, first, id, pos, n);
  });
  FirstRead read = co_await std::move(opening);
  if (read.refused == TargetError::Io) co_return io_err(read.got.error());
  if (read.refused) co_return SyncError::local_io("source path refused");
  if (whole) {
    if (!read.got) co_return io_err(read.got.error());
    if (*read.got < want(pos)) co_return changed_while_sent();
    auto sending = send_whole(std::move(small_frame), *read.got);
    co_return co_await std::move(sending);
  }
  // A larger one streams from the session's two buffers, behind what waits.
  auto flushing = flush_frames();
  if (Step s = co_await std::move(flushing); !goes_on(s)) co_return s;
  auto streaming = stream_chunks(
      *link_, ChunkSource{read.fd->get(), read.fd}, frames, PushChunks{id, pos, size, chunk, read.got},
      [this] { return send_timers(); }, count_sent);
  const StreamEnd end = co_await std::move(streaming);
  switch (end.kind) {
    case StreamEnd::Kind::Sent:
      co_return Step{};
    case StreamEnd::Kind::Unsent:
      co_return unsent(end.send);
    case StreamEnd::Kind::ReadFailed:
      co_return io_err(end.io);
    case StreamEnd::Kind::Short:
      co_return changed_while_sent();
    case StreamEnd::Kind::Cancelled:
      break;
  }
  co_return SyncError{SyncError::Kind::Cancelled, {}, std::nullopt};
}

asio::awaitable<void> Session::on_ack(const json::Object& f) {
  auto it = book.pending.find(json::string_or(f, "id"));
  if (it == book.pending.end()) co_return;
  Out out = std::move(it->second);
  prefetched_.erase(it->first);
  book.pending.erase(it);
  book.on_acked(out, base_, summary_);
  emit_progress(false);
  if (out.conflict) {
    auto reporting = report(std::move(*out.conflict));
    co_await std::move(reporting);
  }
}

asio::awaitable<void> Session::report(ConflictInfo info) {
  // The server may take its time: what waits for the runner goes first (a failure shows at
  // the loop).
  auto sending = flush_frames();
  co_await std::move(sending);
  const std::uint64_t done = summary_.pushed + summary_.pulled;
  const std::uint64_t before = summary_.conflicts.size() + 1;
  info.sides.auto_merged_count = done > before ? done - before : 0;
  auto reporting = engine_.remote().report_conflict(info);
  auto r = co_await std::move(reporting);
  if (r) {
    // The record goes with a synced commit.
    auto forgetting = rt::spawn_blocking([&records = engine_.park_book(), &copy = info.copy_path] { records.reported(copy); });
    co_await std::move(forgetting);
    logging::info("sync", "conflict reported", {{"path", path_tag(info.path)}});
  } else {
    logging::warn("sync", "conflict not reported", {{"path", path_tag(info.path)}, {"reason", r.error().reason()}});
    ++summary_.conflicts_unreported;
  }
  summary_.conflicts.push_back(std::move(info));
}

asio::awaitable<Step> Session::on_error(const json::Object& f) {
  const std::string code = json::string_or(f, "code", "unknown");
  if (code == "busy") {
    logging::info("sync", "runner busy (another writer holds the project), backing off; the code=1011 below is internal");
    co_return Closed{1011};
  }
  if (code == "cursor_expired") co_return Step{};
  if (code == "filter_mismatch") co_return SyncError{SyncError::Kind::FilterMismatch, {}, std::nullopt};
  if (code == "project_too_large") {
    TooLarge report;
    if (const json::Value* l = f.find("largest_files")) report.largest_files = LargeFile::list_from_value(*l);
    report.total_bytes = json::u64_member(f, "total_bytes").value_or(0);
    report.limit_bytes = json::u64_member(f, "limit_bytes").value_or(0);
    if (report.limit_bytes > 0) engine_.learn_limit(report.limit_bytes);
    co_return SyncError{SyncError::Kind::ProjectTooLarge, {}, std::move(report)};
  }
  co_return SyncError{SyncError::Kind::Runner, code, std::nullopt};
}

// ---- incoming changes ----

bool Session::copy_taken(const std::string& candidate) const {
  if (book.local.contains(candidate) || book.runner.contains(candidate)) return true;
  struct ::stat st{};
  return ::lstat((engine_.root() / candidate).c_str(), &st) == 0;
}

asio::awaitable<Step> Session::answer(const std::string& id, const std::string& path, std::optional<std::string> code,
                                      std::optional<std::string> current) {
  if (held_answers_) {
    held_answers_->push_back(HeldAnswer{id, path, std::move(code), std::move(current)});
    co_return Step{};
  }
  json::Value o = answer_frame(id, code, current);
  if (code) book.refused(path, *code, summary_);
  if (book.settle(path)) emit_progress(false);
  auto sending = send_value(std::move(o));
  co_return co_await std::move(sending);
}

// Refused content leaves the path unsettled: the runner may send the change again.
asio::awaitable<Step> Session::reject_data(const std::string& id) {
  auto sending = send_value(answer_frame(id, "checksum", std::nullopt));
  co_return co_await std::move(sending);
}

asio::awaitable<Step> Session::on_change(const json::Value& frame) {
  if (!waiting_.empty() || pulls_.size() >= kPullWindow) {
    // The data of the files in flight comes behind the changes already sent, so they are all
    // taken in; a runner may announce each of its files once, and not much more.
    if (waiting_.size() > book.runner.size() + kPullWindow * 64) co_return SyncError::protocol("too many changes waiting");
    waiting_.push_back(frame);
    co_return Step{};
  }
  auto taking = take_change(frame);
  co_return co_await std::move(taking);
}

asio::awaitable<Step> Session::take_waiting() {
  while (!waiting_.empty() && pulls_.size() < kPullWindow) {
    json::Value frame = std::move(waiting_.front());
    waiting_.pop_front();
    auto taking = take_change(frame);
    Step s = co_await std::move(taking);
    if (!goes_on(s)) co_return s;
  }
  co_return Step{};
}

asio::awaitable<Step> Session::take_change(const json::Value& frame) {
  const IncomingChange c = IncomingChange::read(frame.as_object(), book.runner);
  // A second version of a path is judged against the first one landed, as it would be had
  // the first not waited for its batch.
  const auto waits = [&](const auto& files) {
    return files && std::any_of(files->begin(), files->end(), [&](const auto& r) { return r.second && r.second->path == c.path; });
  };
  for (int round = 0; round < 2 && (waits(&ready_) || waits(flushing_)); ++round) {
    auto landing = land_ready();
    Step landed = co_await std::move(landing);
    if (!goes_on(landed)) co_return landed;
  }
  using K = ChangeAction::Kind;
  ChangeAction action = decide_change(book, base_, c, filter_, engine_.options().device_id, nullptr);
  // What the look at the path found, for the write into its folder that may follow, and the
  // stamp of the file it read, which spares landing in place a second read.
  LocalLook look;
  if (action.kind == K::Look) {
    auto looking = look_local(engine_.root(), c.path);
    look = co_await std::move(looking);
    const bool on_the_way = !look.state && look.state.error() == TargetError::NotADirectory &&
                            file_on_the_way(engine_.root(), c.path);
    const LocalView view{look.state, on_the_way};
    action = decide_change(book, base_, c, filter_, engine_.options().device_id, &view);
  }
  take_action(book, base_, summary_, c, action);
  switch (action.kind) {
    case K::Look:
    case K::Fail:
      co_return SyncError::protocol(action.code);
    case K::LocalIo:
      co_return io_err(look.io);
    case K::Reject: {
      auto a = answer(c.id, c.path, action.code, action.current_sha256);
      co_return co_await std::move(a);
    }
    case K::Ack: {
      auto a = answer(c.id, c.path, std::nullopt, std::nullopt);
      co_return co_await std::move(a);
    }
    case K::MakeDir: {
      const bool made = ensure_parent(engine_.root(), c.path + "/x").has_value();
      auto a = answer(c.id, c.path, made ? std::nullopt : std::optional<std::string>("path_invalid"), std::nullopt);
      co_return co_await std::move(a);
    }
    case K::Receive:
    case K::ReceiveCopy:
      break;
  }

  auto in = std::make_unique<In>();
  in->path = c.path;
  in->expected_sha256 = c.sha256;
  in->size = c.size;
  in->mode = c.mode;
  in->stamp = conflict::CopyStamp::from_unix_ms(engine_.clock().now_ms());
  in->sides = conflicts::ConflictSides::from_change(frame, engine_.root() / c.path, engine_.options().device_id);
  if (action.kind == K::ReceiveCopy) {
    auto copy = pick_copy_path(c.path, in->stamp, [this](const std::string& p) { return copy_taken(p); });
    if (!copy) {
      auto a = answer(c.id, c.path, "path_invalid", std::nullopt);
      co_return co_await std::move(a);
    }
    logging::info("sync", "conflict: cloud version goes to a copy",
                  {{"path", path_tag(c.path)}, {"requires_confirm", c.requires_confirm}});
    ConflictInfo info;
    info.sides = in->sides;
    info.path = c.path;
    info.copy_path = *copy;
    info.copy_side = "cloud";
    info.requires_confirm = c.requires_confirm;
    in->conflict = std::move(info);
  } else {
    in->seen = *look.state;
    if (*look.state) in->seen_stamp = look.stamp;
  }
  std::optional<CheckedTarget>& checked = look.checked;
  // The folder just looked at is taken as it is held; a copy's or a folder still to be made is
  // opened, and made, now.
  std::optional<TargetDir> held;
  if (checked && checked->dir.ok() && !in->conflict) held = TargetDir::adopt(std::move(checked->dir), checked->name);
  auto opening = rt::spawn_blocking([&] { return open_receiving(engine_.root(), in->destination(), std::move(held)); });
  Receiving r = co_await std::move(opening);
  if (!r.dir && r.dir.error() == TargetError::Io) co_return io_err(r.io);
  if (!r.dir) {
    summary_.skipped.insert(c.path, sync_skipped::kPathRefused);
    auto a = answer(c.id, c.path, "path_invalid", std::nullopt);
    co_return co_await std::move(a);
  }
  if (!r.temp) co_return io_err(r.temp.error());
  in->dir.emplace(std::move(*r.dir));
  in->temp.emplace(std::move(*r.temp));
  if (c.size == 0) {
    ready_.emplace_back(c.id, std::move(in));
    co_return Step{};
  }
  pulls_.insert_or_assign(c.id, std::move(in));  // an earlier file of this id is removed now
  json::Object need;
  need.push_back("type", "need");
  need.push_back("id", c.id);
  need.push_back("offset", 0);
  auto sending = send_value(std::move(need));
  co_return co_await std::move(sending);
}

// ---- receiving and landing ----

// A local version displaced by a landing stays beside the file as a local conflict copy, which
// goes up with its conflict record like a cloud copy does.
void Session::keep_local_copy(const In& in, const std::optional<KeptCopy>& kept) {
  if (!kept) {
    book.another_round = true;  // the next compare finds it as a new local file
    return;
  }
  ++book.progress.files_total;
  book.progress.bytes_total += kept->size;
  book.queue.push_back(Out{kept->info, kept->info.copy_path, kept->sha256, std::string(), kept->size, kept->mode, 0, false});
  if (engine_.conflict_cb()) engine_.conflict_cb()(kept->info);
}

asio::awaitable<Step> Session::on_data(std::string_view frame) {
  last_message_ = now();
  auto chunk = decode_chunk(frame);
  if (!chunk) co_return SyncError::protocol(chunk.error());
  auto it = pulls_.find(chunk->id);
  if (it == pulls_.end()) co_return Step{};
  touch();
  In& in = *it->second;
  const std::uint64_t n = chunk->content.size();
  if (!in.fits(chunk->offset, n, chunk_)) {
    const std::string id = it->first;
    logging::warn("sync", "data out of order, rejected", {{"path", path_tag(in.path)}});
    pulls_.erase(it);
    auto sending = reject_data(id);
    co_return co_await std::move(sending);
  }
  auto taking = take_chunk(in, chunk->content);
  if (auto w = co_await std::move(taking); !w) co_return io_err(w.error());
  book.progress.bytes_done += n;
  summary_.bytes += n;
  emit_progress(false);
  if (in.received < in.size) co_return Step{};
  ready_.emplace_back(it->first, std::move(it->second));
  pulls_.erase(it);
  co_return Step{};
}

namespace {

// Syncs of one batch run on this many threads of the blocking pool at once: a file system
// commits the syncs that wait together in one go, where syncs one after another each wait for
// a commit of their own.
constexpr std::size_t kSyncThreads = 4;
// A batch of at least this many files is made durable with one sync of each file system it
// lies on, as `sync -f` does: one commit for them all rather than a sync for each.
constexpr std::size_t kSyncWholeBatch = 16;

// Syncs the files `files[first]`, `files[first + step]`, … and then `dirs` (the folders that
// took the last batch); their temporaries are written back together first.
std::error_code sync_share(const std::vector<std::pair<std::string, std::unique_ptr<In>>>& files, std::size_t first,
                           std::size_t step, const std::vector<SharedDir>& dirs) {
  for (std::size_t i = first; i < files.size(); i += step) ::sync_file_range(files[i].second->temp->fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
  for (std::size_t i = first; i < files.size(); i += step) {
    if (::fsync(files[i].second->temp->fd()) != 0) return std::error_code(errno, std::system_category());
  }
  for (const SharedDir& d : dirs) {
    // The held handle only names the folder; syncing takes one opened for reading.
    const UniqueFd readable(::openat(d->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!readable.ok() || ::fsync(readable.get()) != 0) return std::error_code(errno, std::system_category());
  }
  return {};
}

// The same for the whole batch and `dirs` at once: every temporary is written back, then each
// file system that holds one of them or of the folders is synced once.
std::error_code sync_whole(const std::vector<std::pair<std::string, std::unique_ptr<In>>>& files,
                           const std::vector<SharedDir>& dirs) {
  std::vector<std::pair<dev_t, int>> systems;
  auto note = [&](int fd) {
    struct ::stat st{};
    if (::fstat(fd, &st) != 0) return false;
    if (std::none_of(systems.begin(), systems.end(), [&](const auto& s) { return s.first == st.st_dev; })) {
      systems.emplace_back(st.st_dev, fd);
    }
    return true;
  };
  for (const auto& [id, in] : files) ::sync_file_range(in->temp->fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
  for (const auto& [id, in] : files) {
    if (!note(in->temp->fd())) return std::error_code(errno, std::system_category());
  }
  for (const SharedDir& d : dirs) {
    if (!note(d->get())) return std::error_code(errno, std::system_category());
  }
  for (const auto& [dev, fd] : systems) {
    if (::syncfs(fd) != 0) return std::error_code(errno, std::system_category());
  }
  return {};
}

}  // namespace

// Landing goes in two steps that overlap with receiving: a batch's temporaries are synced on
// the blocking pool while the next batch comes in; once synced they are renamed into place,
// and their answers go out when the next sync has taken their folders too.
asio::awaitable<Step> Session::land_ready() {
  std::vector<SharedDir> dirs;
  if (!flush_.empty()) {
    // Nothing of ours waits behind the syncs.
    auto sending = flush_frames();
    if (Step s = co_await std::move(sending); !goes_on(s)) co_return s;
    std::error_code ec;
    for (const auto& share : flush_) {
      auto waiting = share->wait();
      const std::error_code e = *co_await std::move(waiting);
      if (!ec) ec = e;
    }
    flush_.clear();
    if (ec) co_return io_err(ec);
    touch();
    std::vector<HeldAnswer> answers = std::move(unanswered_);
    unanswered_.clear();
    for (HeldAnswer& a : answers) {
      auto answering = answer(a.id, a.path, std::move(a.code), std::move(a.current));
      Step s = co_await std::move(answering);
      if (!goes_on(s)) co_return s;
    }
    auto batch = std::move(flushing_);
    // One handle for each folder, by its path in the folder.
    std::vector<std::string> parents;
    for (const auto& [id, in] : *batch) {
      const std::string_view dest = in->destination();
      const std::string parent(dir_part(dest));
      if (std::find(parents.begin(), parents.end(), parent) == parents.end()) {
        parents.push_back(parent);
        dirs.push_back(in->dir->shared());
      }
    }
    held_answers_.emplace();
    Step step;
    for (auto& [id, in] : *batch) {
      auto landing = land(id, std::move(in));
      step = co_await std::move(landing);
      if (!goes_on(step)) break;
    }
    unanswered_ = std::move(*held_answers_);
    held_answers_.reset();
    if (!goes_on(step)) co_return step;
  }
  if (ready_.empty() && dirs.empty()) co_return Step{};
  flushing_ = std::make_shared<std::vector<std::pair<std::string, std::unique_ptr<In>>>>(std::move(ready_));
  ready_.clear();
  if (flushing_->size() >= kSyncWholeBatch) {
    flush_.push_back(rt::start_blocking([files = flushing_, dirs = std::move(dirs)] { return sync_whole(*files, dirs); },
                                        [synced = synced_] {
                                          if (synced) synced();
                                        }));
    co_return Step{};
  }
  const std::size_t threads = std::clamp<std::size_t>(flushing_->size(), 1, kSyncThreads);
  for (std::size_t t = 0; t < threads; ++t) {
    std::vector<SharedDir> mine = t == 0 ? std::move(dirs) : std::vector<SharedDir>();
    flush_.push_back(rt::start_blocking(
        [files = flushing_, t, threads, mine = std::move(mine)] { return sync_share(*files, t, threads, mine); },
        [synced = synced_] {
          if (synced) synced();
        }));
  }
  co_return Step{};
}

asio::awaitable<Step> Session::land(const std::string& id, std::unique_ptr<In> in) {
  using K = Landing::Kind;
  if (!in->matches()) {
    logging::warn("sync", "checksum mismatch, rejected", {{"path", path_tag(in->path)}});
    in.reset();
    auto sending = reject_data(id);
    co_return co_await std::move(sending);
  }
  const std::uint32_t mode = in->mode & 0777;
  // It waits for the disk and the store, and may read the book's manifests while this waits.
  auto placing = rt::spawn_blocking([this, &in] {
    return land_file(engine_.root(), *in, engine_.park_book(), [this](const std::string& p) { return copy_taken(p); });
  });
  Landing landed = co_await std::move(placing);
  if (landed.kept) keep_local_copy(*in, landed.kept_version);
  switch (landed.kind) {
    case K::Failed:
      co_return io_err(landed.io);
    case K::NotHeld:
      co_return SyncError::local_io("conflict copy not recorded");
    case K::Invalid: {
      const std::string path = in->path;
      in.reset();
      summary_.skipped.insert(path, sync_skipped::kPathRefused);
      auto a = answer(id, path, "path_invalid", std::nullopt);
      co_return co_await std::move(a);
    }
    case K::Conflict: {
      const std::string path = in->path;
      in.reset();
      book.another_round = true;
      auto a = answer(id, path, "conflict", std::move(landed.current));
      co_return co_await std::move(a);
    }
    case K::Placed:
    case K::Copy:
      break;
  }
  if (!in->conflict) {
    // A copy beside the path leaves the local version there as undone as it was.
    summary_.skipped.remove(in->path);
    base_.insert_or_assign(in->path, in->expected_sha256);
    ++summary_.pulled;
  } else {
    ConflictInfo info = *in->conflict;
    ++book.progress.files_total;
    book.progress.bytes_total += in->size;
    book.queue.push_back(Out{info, info.copy_path, in->expected_sha256, std::string(), in->size, mode, 0, false});
    if (book.direction == Direction::Pull && !info.requires_confirm) {
      base_.insert_or_assign(in->path, in->expected_sha256);
    }
    if (engine_.conflict_cb()) engine_.conflict_cb()(info);
  }
  const std::string path = in->path;
  auto a = answer(id, path, std::nullopt, std::nullopt);
  co_return co_await std::move(a);
}

}  // namespace sync_engine
