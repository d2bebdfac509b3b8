// The loop of connections around the session, and the opening of the file channel as a
// device-link stream or a WebSocket of its own.

#include "sync_engine/engine.h"

#include <boost/url/parse.hpp>

#include <tuple>

#include "device_mux/device_mux.h"
#include "device_mux/open_stream.h"
#include "logging/log.h"
#include "net/user_agent.h"
#include "net/websocket.h"
#include "net/ws_url.h"
#include "rt/heap.h"
#include "rt/once_cell.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "sync_engine/cancellable_sleep.h"
#include "sync_engine/folder_claim.h"
#include "sync_engine/frames.h"
#include "sync_engine/leftover_temps.h"
#include "sync_engine/parked.h"
#include "sync_engine/precheck.h"
#include "sync_engine/resume.h"
#include "sync_engine/scan.h"
#include "sync_engine/session.h"

namespace sync_engine {

namespace asio = boost::asio;

namespace {

SyncError cancelled() { return SyncError{SyncError::Kind::Cancelled, {}, std::nullopt}; }

}  // namespace

SyncEngine::SyncEngine(std::filesystem::path root, SyncOptions options, std::shared_ptr<SyncRemote> remote,
                       std::shared_ptr<rt::Clock> clock)
    : root_(std::move(root)),
      options_(std::move(options)),
      remote_(std::move(remote)),
      clock_(std::move(clock)),
      parked_(options_.parked ? options_.parked : memory_park_book()) {}

SyncEngine& SyncEngine::on_progress(std::function<void(Progress)> cb) {
  on_progress_ = std::move(cb);
  return *this;
}

SyncEngine& SyncEngine::on_conflict(std::function<void(const ConflictInfo&)> cb) {
  on_conflict_ = std::move(cb);
  return *this;
}

SyncEngine& SyncEngine::resolver(std::shared_ptr<const proxy::Resolver> r) {
  resolver_ = std::move(r);
  return *this;
}

std::optional<std::uint64_t> SyncEngine::learned_limit() const {
  std::lock_guard lock(limit_m_);
  return learned_;
}

void SyncEngine::learn_limit(std::uint64_t limit) {
  std::lock_guard lock(limit_m_);
  learned_ = limit;
}

asio::awaitable<OpenResult> open_socket(SyncEngine& engine, const ChannelTicket& ticket) {
  const SyncOptions& o = engine.options();
  if (o.mux && device_mux::is_gateway_url(ticket.channel_url)) {
    auto opening = device_mux::open_stream(o.mux, ticket.channel_url, ticket.ticket, device_mux::LinkKind::Bulk,
                                           o.open_timeout);
    device_mux::OpenResult r = co_await std::move(opening);
    if (r.kind == device_mux::OpenResult::Kind::Stream) co_return chan::Link::mux(std::move(*r.stream));
    if (r.kind == device_mux::OpenResult::Kind::Failed) co_return Closed{r.code};
  }
  const std::string url = net::ws_url(ticket.channel_url);
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || (parsed->scheme() != "ws" && parsed->scheme() != "wss") || parsed->host().empty()) {
    co_return SyncError::protocol("bad channel_url");
  }
  net::WsRequest request{url, {{"User-Agent", std::string(net::kUserAgent)}}};
  auto asking = engine.remote().authorization();
  std::optional<std::string> auth = co_await std::move(asking);
  if (auth) {
    if (!valid_header_value(*auth)) co_return SyncError::protocol("bad authorization");
    request.headers.emplace_back("Authorization", std::move(*auth));
  }
  std::expected<proxy::WsConnection, net::WsError> conn = std::unexpected(net::WsError{});
  if (engine.route()) {
    auto connecting = proxy::connect_ws_timeout_with(o.open_timeout, std::move(request), engine.route());
    conn = co_await std::move(connecting);
  } else {
    auto connecting = proxy::connect_ws_timeout(o.open_timeout, std::move(request));
    conn = co_await std::move(connecting);
  }
  if (conn) co_return chan::Link::ws(std::move(conn->ws));
  if (conn.error().kind == net::WsError::Kind::Handshake && conn.error().status == 401u) co_return Closed{4401};
  co_return Closed{1006};
}

asio::awaitable<std::expected<SyncSummary, SyncError>> SyncEngine::run(SyncBase& base) {
  ResumeState resume = ResumeState::make(std::nullopt);
  std::uint32_t reconnects = 0;
  std::uint32_t rounds = 0;
  SyncSummary summary;
  // Held from this run's first start on the folder to its end, whoever runs it (a sync call, a
  // handoff): another run's start would settle and sweep what this one has parked.
  std::optional<FolderClaim> claim;
  logging::info("sync", "file sync start", {{"direction", display(options_.direction)}});
  for (;;) {
    if (cancel_.is_cancelled()) co_return std::unexpected(cancelled());
    auto opening = rt::until_cancelled(cancel_, remote_->open_channel());
    auto ticket = co_await std::move(opening);
    if (!ticket) co_return std::unexpected(cancelled());
    if (!*ticket) co_return std::unexpected(ticket->error());
    const ChannelTicket& t = **ticket;
    if (!claim && !options_.sync_folder_id.empty()) claim = FolderClaim::take(options_.sync_folder_id);
    if (!claim && !options_.sync_folder_id.empty()) {
      // Backs off as from a runner that another writer keeps busy.
      logging::info("sync", "another run holds the folder, backing off");
      CloseVerdict verdict = resume.on_close(1011);
      if (++reconnects > options_.max_reconnects) {
        co_return std::unexpected(SyncError{SyncError::Kind::ReconnectExhausted, {}, std::nullopt});
      }
      auto sleeping = cancellable_sleep(cancel_, std::get<Reconnect>(verdict).delay, *clock_);
      if (co_await std::move(sleeping) == SleepOutcome::Cancelled) co_return std::unexpected(cancelled());
      continue;
    }

    const std::uint32_t rules = t.filter_hello().version;
    // A project over the limit is not hashed: the size check below needs the sizes alone.
    const std::uint64_t limit = learned_limit().value_or(options_.max_project_bytes);
    std::expected<LocalManifest, SyncError> scanned = std::unexpected(SyncError::local_io("scan aborted"));
    std::optional<TooLarge> too_large;
    try {
      // No file of this run is in flight yet: what a killed run left parked is settled first,
      // then a temporary of ours found now was left by such a run, and goes.
      auto repositories = std::make_shared<std::vector<std::string>>();
      auto scanning = rt::spawn_blocking([root = root_, excludes = t.user_excludes, rules, limit, parked = parked_,
                                          now = clock_->now_ms(), repositories] {
        settle_parked(root, *parked, now);
        std::vector<std::string> temps;
        auto scanned = scan_versioned(root, excludes, rules, blocking_hash_pool(), limit, &temps, repositories.get());
        remove_leftover_temps(root, temps);
        // The size check goes over every entry too.
        std::optional<TooLarge> over = scanned ? precheck(*scanned, limit) : std::nullopt;
        // What the walk and the hashing took on the pool's threads goes back before the
        // manifests of the session fill other threads' arenas.
        rt::hand_back_heap();
        return std::pair(std::move(scanned), std::move(over));
      });
      std::tie(scanned, too_large) = co_await std::move(scanning);
      // A repository under another name is never synced, and never left out in silence.
      for (const std::string& dir : *repositories) {
        summary.skipped.insert(dir.empty() ? "." : dir, sync_skipped::kRepository);
      }
    } catch (...) {
      co_return std::unexpected(SyncError::local_io("scan aborted"));
    }
    if (!scanned) co_return std::unexpected(scanned.error());

    if (too_large) {
      logging::warn("sync", "project too large, not syncing", {{"total", too_large->total_bytes}, {"limit", limit}});
      co_return std::unexpected(SyncError{SyncError::Kind::ProjectTooLarge, {}, std::move(*too_large)});
    }

    ++summary.connections;
    SessionOutcome outcome = Closed{1006};
    {
      Session session(*this, t, base, summary, resume);
      session.book.local = std::move(*scanned);
      // A cancel does not wait for the open's own time limit: the half-open link is dropped.
      auto socket = rt::until_cancelled(cancel_, open_socket(*this, t));
      std::optional<OpenResult> raced = co_await std::move(socket);
      OpenResult opened = raced ? std::move(*raced) : OpenResult(cancelled());
      if (auto* link = std::get_if<chan::Link>(&opened)) {
        if (cancel_.is_cancelled()) {
          auto closing = chan::close(*link, chan::CloseRequest{1000, {}}, std::chrono::seconds(10));
          co_await std::move(closing);
          outcome = cancelled();
        } else {
          auto serving = session.serve(*link);
          outcome = co_await std::move(serving);
        }
      } else if (auto* c = std::get_if<Closed>(&opened)) {
        outcome = cancel_.is_cancelled() ? SessionOutcome(cancelled()) : SessionOutcome(*c);
      } else {
        outcome = std::get<SyncError>(std::move(opened));
      }
      // A book of a large folder takes a while to free: the blocking pool lets go of it. The
      // run waits for that, so that the next connection's scan or the caller's save of the base
      // never holds a second copy of the folder beside it.
      auto dropping = rt::spawn_blocking([dropped = std::move(session.book)]() mutable {
        { const SessionBook gone = std::move(dropped); }
        rt::hand_back_heap();
      });
      co_await std::move(dropping);
    }

    if (auto* e = std::get_if<SyncError>(&outcome)) {
      logging::warn("sync", "file sync failed", {{"reason", e->reason()}});
      co_return std::unexpected(std::move(*e));
    }
    if (auto* c = std::get_if<Closed>(&outcome)) {
      CloseVerdict verdict = resume.on_close(c->code);
      if (auto* f = std::get_if<Fail>(&verdict)) {
        co_return std::unexpected(SyncError{SyncError::Kind::Closed, std::string(close_word(f->kind)), std::nullopt});
      }
      const auto delay = std::get<Reconnect>(verdict).delay;
      if (++reconnects > options_.max_reconnects) {
        co_return std::unexpected(SyncError{SyncError::Kind::ReconnectExhausted, {}, std::nullopt});
      }
      logging::info("sync", "file channel closed, reconnecting (full compare)",
                    {{"code", c->code}, {"reconnects", reconnects}, {"delay_ms", static_cast<long long>(delay.count())}});
      auto sleeping = cancellable_sleep(cancel_, delay, *clock_);
      if (co_await std::move(sleeping) == SleepOutcome::Cancelled) co_return std::unexpected(cancelled());
      continue;
    }
    const Finished f = std::get<Finished>(outcome);
    if (f.another_round) {
      if (++rounds >= options_.max_rounds) co_return std::unexpected(SyncError{SyncError::Kind::TooManyRounds, {}, std::nullopt});
      logging::info("sync", "file sync: peer rejected changes, comparing again", {{"rounds", rounds}});
      continue;
    }
    // Paths left out do not fail the run: everything else is in step, and the caller names them.
    if (!summary.skipped.empty()) {
      logging::warn("sync", "file sync left paths out", {{"paths", summary.skipped.count()}});
    }
    logging::info("sync", "file sync done",
                  {{"pushed", summary.pushed},
                   {"pulled", summary.pulled},
                   {"deleted", summary.deleted},
                   {"conflicts", summary.conflicts.size()},
                   {"bytes", summary.bytes},
                   {"failed", summary.failed},
                   {"left_out", summary.skipped.count()},
                   {"connections", summary.connections}});
    co_return summary;
  }
}

}  // namespace sync_engine
