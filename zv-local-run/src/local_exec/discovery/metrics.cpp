// The discovery log line and mode switches, the wake check, and the Discovery object.

#include "local_exec/discovery/metrics.h"

#include <fmt/format.h>

#include <chrono>

#include "chan/channel_log.h"
#include "local_exec/discovery/discovery.h"
#include "logging/log.h"

namespace discovery {
namespace {

// Keeps discovery's counters and mode, writes its log line to two places, tells a sleep from
// ordinary waiting and sets up the Discovery object. The counters are atomics read without a lock,
// while the mode has a mutex because a switch must read the old value and store the new one in one
// step.
std::string_view mode_name(bool longpoll) { return longpoll ? "longpoll" : "feed"; }

}  // namespace

void Metrics::log(bool longpoll, std::string_view text) {
  // Each counter is loaded by itself, so one line may mix values from slightly different moments.
  std::uint64_t gap = notify_gap.load(), miss = notify_miss.load(), dup = notify_legacy_dup.load();
  std::int64_t at = cursor.load();
  std::string line = fmt::format("mode={} {} cursor={} notify_gap={} notify_miss={} notify_legacy_dup={}",
                                 mode_name(longpoll), text, at, gap, miss, dup);
  logging::info("local_exec", text,
                {{"event", "discovery"}, {"mode", mode_name(longpoll)}, {"notify_gap", gap},
                 {"notify_miss", miss}, {"notify_legacy_dup", dup}, {"cursor", static_cast<long long>(at)}});
  channel::log_event(log_dir_, "-", "discovery", line);
}

Mode Metrics::mode() const {
  std::lock_guard lock(mode_m_);
  return mode_;
}

void Metrics::set_mode(bool longpoll, std::string_view why) {
  Mode next = longpoll ? Mode::LongPoll : Mode::Feed;
  Mode previous;
  {
    // Held only for the exchange, so that writing the log below does not block callers of mode().
    std::lock_guard lock(mode_m_);
    previous = mode_;
    mode_ = next;
  }
  if (previous == next) return;
  // Unset differs from both modes, so the first choice is logged too, with from=-.
  std::string_view from = previous == Mode::Unset ? "-" : mode_name(previous == Mode::LongPoll);
  log(longpoll, fmt::format("switch from={} why={}", from, why));
}

bool WakeClock::jumped(std::chrono::milliseconds tolerance) {
  std::int64_t mono_now = clock_.mono_ms(), wall_now = clock_.now_ms();
  std::int64_t mono = mono_now - mono_;
  // A wall clock that was set back counts as not having moved, so it is not mistaken for a sleep.
  std::int64_t wall = wall_now < wall_ ? 0 : wall_now - wall_;
  mono_ = mono_now;
  wall_ = wall_now;
  // With a tolerance of 10000 ms, 5000 ms on the monotonic clock and 65000 ms on the wall clock
  // give 65000 > 15000, a jump.
  return wall > mono + tolerance.count();
}

// The seed's lowest bit is forced to 1 because xorshift never leaves a state of zero.
Discovery::Discovery(DiscoveryConfig c, std::shared_ptr<Api> a, std::shared_ptr<Apply> p,
                     std::shared_ptr<device_mux::NotifySource> n, std::shared_ptr<CursorStore> s,
                     std::optional<std::filesystem::path> log_dir, DiscoveryEnv env)
    : config(c),
      api(std::move(a)),
      apply(std::move(p)),
      notify(std::move(n)),
      cursors(std::move(s)),
      metrics(std::make_shared<Metrics>(std::move(log_dir))),
      env_(std::move(env)),
      rand_state_(static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) | 1) {}

std::shared_ptr<Discovery> Discovery::create(std::shared_ptr<Api> api, std::shared_ptr<Apply> apply,
                                             std::shared_ptr<device_mux::NotifySource> notify,
                                             std::shared_ptr<CursorStore> cursors, DiscoveryConfig config,
                                             std::optional<std::filesystem::path> log_dir, DiscoveryEnv env) {
  return std::make_shared<Discovery>(config, std::move(api), std::move(apply), std::move(notify), std::move(cursors),
                                     std::move(log_dir), std::move(env));
}

double Discovery::rand01() {
  // A source given in the environment replaces the generator and is called without the lock.
  if (env_.rand01) return env_.rand01();
  std::lock_guard lock(rand_m_);
  // xorshift64*: enough for jitter, no shared engine to lock elsewhere.
  rand_state_ ^= rand_state_ >> 12;
  rand_state_ ^= rand_state_ << 25;
  rand_state_ ^= rand_state_ >> 27;
  // The shift keeps the top 53 bits, and dividing by 2^53 brings them into the range from 0 up to
  // but not including 1.
  return static_cast<double>((rand_state_ * 2685821657736338717ULL) >> 11) / 9007199254740992.0;
}

}  // namespace discovery
