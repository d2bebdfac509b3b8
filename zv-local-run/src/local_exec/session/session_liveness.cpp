// Session liveness: listing times in memory, and the grant's last activity and dead mark in
// the store, each grant update one read-modify-write under the store's lock.

#include <fmt/format.h>

#include <map>

#include "chan/channel_log.h"
#include "local_exec/folders/grants.h"
#include "local_exec/local_exec.h"
#include "store/store.h"
#include "zorvick/client.h"

namespace liveness {

// Keeps track of when a session was last seen and whether it is dead, and decides from both
// whether to resume it. Listing times go into a map under its own mutex and, through touch_grants,
// into the stored grant; activity goes into the grant alone. resume_skip reads both sources, while
// mark_dead and revive set and clear the dead mark that it checks first. on_channel_end turns the
// reason a channel ended for into the matching change.
void touch_grants(store::Store& s, const std::vector<std::pair<std::string, std::int64_t>>& times, std::int64_t gap_ms) {
  // A session named twice sees its first touch.
  std::map<std::string, local_exec::Grant> touched;
  for (const auto& [id, at] : times) {
    auto seen = touched.find(id);
    std::optional<local_exec::Grant> g = seen != touched.end() ? std::optional(seen->second) : grants::read_grant(s, id);
    // Skips sessions without a grant and touches too close to the last one. With a gap of 1000,
    // times 5000 and 5500 for a fresh grant store 5000, as 500 is below the gap; a time older than
    // the stored one is skipped too.
    if (!g || (g->last_active_at && at - *g->last_active_at < gap_ms)) continue;
    g->last_active_at = at;
    touched.insert_or_assign(id, std::move(*g));
  }
  // Nothing passed the gap, so the store is not written.
  if (touched.empty()) return;
  store::Batch batch;
  for (const auto& [id, g] : touched) batch.put(grants::key_grant(id), g);
  (void)s.apply(batch);
}

void touch_grant(store::Store& s, const std::string& session_id, std::int64_t at, std::int64_t gap_ms) {
  touch_grants(s, {{session_id, at}}, gap_ms);
}

}  // namespace liveness

namespace local_exec {

void LocalExec::note_listed(const std::string& session_id, std::optional<std::int64_t> listed_ms) {
  if (!listed_ms) return;
  remember_listed(session_id, *listed_ms);
  // A gap of 1 ms lets through just a strictly later time: the same listing time seen again gives
  // a difference of 0 and writes nothing.
  liveness::touch_grant(*store_->lock(), session_id, *listed_ms, 1);
}

void LocalExec::remember_listed(const std::string& session_id, std::int64_t listed_ms) {
  std::lock_guard lock(listed_m_);
  listed_[session_id] = listed_ms;
}

std::optional<std::int64_t> LocalExec::listed_at(const std::string& session_id) const {
  std::lock_guard lock(listed_m_);
  auto it = listed_.find(session_id);
  if (it == listed_.end()) return std::nullopt;
  return it->second;
}

boost::asio::awaitable<void> LocalExec::touch_active(std::string session_id) {
  auto self = shared_from_this();
  // The time is taken before the store job runs, so a wait for the store does not shift it. The
  // gap of 600'000 ms spares the store a write for requests within ten minutes of the last
  // recorded activity.
  auto touching = store_->run([id = std::move(session_id), at = options_.channel.clock->now_ms()](store::Store& s) {
    liveness::touch_grant(s, id, at, 600'000);
  });
  co_await std::move(touching);
}

std::optional<Grant> LocalExec::grant(const std::string& session_id) {
  return grants::read_grant(*store_->lock(), session_id);
}

std::optional<std::string> LocalExec::resume_skip(const std::string& session_id, std::int64_t now_ms) {
  const std::optional<Grant> g = grant(session_id);
  const std::optional<std::int64_t> listed = listed_at(session_id);
  const auto limit = static_cast<std::int64_t>(options_.stale_after_ms);
  // The dead mark wins over recent activity, whatever reason it holds.
  if (g && g->dead) return "dead";
  std::optional<std::int64_t> last = listed;
  // The later of the two times counts. With a limit of 1000, activity at 5000 and a listing at
  // 5400, a call at 6300 gives 900 and the session is resumed; at 6401 it is stale. With neither
  // time known it is not stale.
  if (g && g->last_active_at) last = listed ? std::max(*g->last_active_at, *listed) : *g->last_active_at;
  if (last && now_ms - *last > limit) return "stale";
  return std::nullopt;
}

boost::asio::awaitable<void> LocalExec::mark_dead(std::string session_id, std::string reason) {
  auto self = shared_from_this();
  // Done even when there is no grant to mark, so the next lookup does not repeat the old answer.
  forget_session_info(session_id);
  auto marking = store_->run([&](store::Store& s) {
    const std::string key = grants::key_grant(session_id);
    auto got = s.get<Grant>(key);
    if (!got || !*got) return false;
    Grant& g = **got;
    // The same reason again is neither written nor logged.
    if (g.dead == reason) return false;
    g.dead = reason;
    (void)s.put(key, g);
    return true;
  });
  if (co_await std::move(marking)) {
    channel::log_event(options_.channel.log_dir, session_id, "grant_dead", "reason=" + reason);
  }
}

boost::asio::awaitable<void> LocalExec::revive(std::string session_id) {
  auto self = shared_from_this();
  auto reviving = store_->run([&](store::Store& s) {
    const std::string key = grants::key_grant(session_id);
    auto got = s.get<Grant>(key);
    // A grant without the mark is left as it is, which spares the write after an ordinary
    // successful start.
    if (!got || !*got || !(*got)->dead) return;
    (*got)->dead.reset();
    (void)s.put(key, **got);
  });
  co_await std::move(reviving);
}

boost::asio::awaitable<void> LocalExec::on_channel_end(std::string session_id, std::string reason) {
  auto self = shared_from_this();
  // Reasons other than these three change nothing here.
  if (reason == "session_gone") {
    auto marking = mark_dead(session_id, "session_gone");
    co_await std::move(marking);
  } else if (reason == "exec_site_changed") {
    forget_session_info(session_id);
  } else if (reason == "exec_disabled") {
    set_exec_enabled(false);
  }
}

}  // namespace local_exec
