// The automatic resumption: the throttled entry of sign-in and one run over the candidates,
// paced, ending in its summary line.

#include <algorithm>

#include <fmt/format.h>

#include "chan/channel_log.h"
#include "local_exec/local_exec.h"
#include "local_exec/session/auto_resume.h"
#include "local_exec/session/paced_starts.h"
#include "logging/log.h"
#include "rt/random_id.h"
#include "rt/runtime.h"

namespace local_exec {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> run_resume(std::shared_ptr<LocalExec> self, std::uint64_t epoch) {
  auto running = self->resume_all(epoch);
  (void)co_await std::move(running);
}

}  // namespace

void LocalExec::set_files_starter(std::function<void()> starter) {
  std::lock_guard lock(files_starter_m_);
  files_starter_ = std::move(starter);
}

void LocalExec::ensure_files() {
  std::function<void()> starter;
  {
    std::lock_guard lock(files_starter_m_);
    starter = files_starter_;
  }
  if (starter) starter();
}

bool LocalExec::resume_all_throttled() {
  ensure_files();
  const std::int64_t now = options_.channel.clock->now_ms();
  std::int64_t last = resume_last_ms_.load();
  if (!auto_resume::throttle_open(last, now)) return false;
  if (!resume_last_ms_.compare_exchange_strong(last, now)) return false;
  rt::spawn(run_resume(shared_from_this(), stops()));
  return true;
}

asio::awaitable<std::uint64_t> LocalExec::resume_all(std::optional<std::uint64_t> epoch) {
  // The sign-in this run belongs to: a sign-out while its lookups are out leaves nothing started.
  const std::uint64_t began = epoch.value_or(stops());
  const auto& log_dir = options_.channel.log_dir;
  // The store's reads run on the pool, where a synced commit may hold the store.
  auto deferring = rt::spawn_blocking([&] { return migration_pending(); });
  if (co_await std::move(deferring)) {
    channel::log_event(log_dir, "-", "resume_all", "deferred=policy_migration");
    co_return 0;
  }
  // The store and the listed roles first, then the active table and the exec switch, each for
  // its own read: a session started meanwhile is seen running, or not at all.
  auto listing = rt::spawn_blocking([&] {
    std::vector<std::string> list = grants_.granted_sessions();
    {
      std::lock_guard roles(roles_->m);
      for (const auto& [id, r] : roles_->roles) {
        if (std::ranges::find(r, "exec") != r.end() && std::ranges::find(list, id) == list.end()) list.push_back(id);
      }
    }
    std::erase_if(list, [&](const std::string& id) { return is_disconnected(id); });
    return list;
  });
  std::vector<std::string> list = co_await std::move(listing);
  std::vector<std::string> candidates;
  {
    std::lock_guard lock(active_m_);
    auto_resume::Snapshot snapshot;
    for (const auto& [id, a] : active_) snapshot.emplace(id, a.session->state());
    if (exec_enabled() == std::optional<bool>(false)) list.clear();
    candidates = auto_resume::resume_candidates(list, snapshot);
  }

  const std::int64_t now = options_.channel.clock->now_ms();
  std::uint32_t skipped_dead = 0;
  std::uint64_t skipped_stale = 0;
  auto ordering = rt::spawn_blocking([&] {
    auto_resume::drop_skipped(
        candidates, [&](const std::string& id) { return resume_skip(id, now); }, skipped_dead, skipped_stale);
    skipped_stale += auto_resume::newest_first(candidates, [&](const std::string& id) {
      const std::optional<Grant> g = grant(id);
      return auto_resume::last_activity(g ? g->last_active_at : std::nullopt, listed_at(id));
    });
  });
  co_await std::move(ordering);

  std::uint64_t started = 0;
  auto self = shared_from_this();
  pace::Work work = [self, &candidates, &started, began](std::size_t i) -> asio::awaitable<void> {
    const std::string id = candidates[i];
    if (self->stops() != began) co_return;
    auto starting = self->maybe_standby(id, began);
    auto got = co_await std::move(starting);
    if (got) {
      ++started;
    } else {
      logging::info("local_exec", "resume skipped", {{"session_id", id}, {"code", got.error().code}});
    }
  };
  auto rand = options_.channel.rand01 ? options_.channel.rand01 : std::function<double()>(random_id::rand01);
  auto clock = options_.channel.clock;
  auto pacing = pace::paced_skip(candidates.size(), options_.resume_parallel, pace::paced(options_.resume_pace, rand),
                                 std::move(work), *clock);
  (void)co_await std::move(pacing);
  channel::log_event(log_dir, "-", "resume_all",
                     fmt::format("started={} skipped_dead={} skipped_stale={}", started, skipped_dead, skipped_stale));
  co_return started;
}

}  // namespace local_exec
