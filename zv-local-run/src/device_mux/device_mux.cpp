// The device multiplexer service: the process-wide slot, start and stop, the address check and
// its task, the published link information, and the wait for a usable link.

#include "device_mux/device_mux.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include <cstdlib>
#include <random>

#include "device_mux/link_loop.h"
#include "device_mux/session_feed.h"
#include "logging/log.h"
#include "rt/runtime.h"

namespace device_mux {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Keeps one multiplexer per process, with an interactive and a bulk link. An address task asks the
// server for both URLs and publishes each in its link's watch, while a loop per link runs on its
// own strand; link state and session-change support are published in watches too. Waiters read a
// value with its version and wait for a change from that version, so an update between the two
// steps still wakes them. Stopping cancels before it writes Off, and set_state drops writes after
// the cancel, which keeps Off final.
constexpr const char* kLog = "device_mux";

std::mutex g_slot_m;
std::shared_ptr<DeviceMux> g_slot;

bool turned_off_by_env() {
  const char* v = std::getenv("ZV_DEVICE_MUX");
  if (!v) return false;
  std::string_view s(v);
  // Only "off" in any letter case turns the multiplexer off; "0" or "false" leaves it on.
  if (s.size() != 3) return false;
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  return lower(s[0]) == 'o' && lower(s[1]) == 'f' && lower(s[2]) == 'f';
}

LinkInfo info_of(const LinkState& interactive, const std::optional<bool>& sc) {
  // The first field tells an unknown flag from a known false, so a first answer of false still
  // ends link_changed.
  return LinkInfo{sc.has_value(), sc.value_or(false), interactive.kind == LinkState::Kind::Up};
}

std::optional<std::string> non_empty(const std::optional<std::string>& s) {
  if (s && !s->empty()) return s;
  return std::nullopt;
}

}  // namespace

DeviceMux::DeviceMux(std::shared_ptr<DeviceMuxRemote> remote, MuxOptions options, MuxEnv env)
    : options_(std::move(options)), env_(std::move(env)), remote_(std::move(remote)) {
  // The address task and wait_link use the clock without a null check, so it must be set here.
  if (!env_.clock) env_.clock = rt::system_clock();
  // link() and link_changed read slot 0 as the interactive link, so this order must hold.
  links_[0] = std::make_unique<MuxLink>(LinkKind::Interactive);
  links_[1] = std::make_unique<MuxLink>(LinkKind::Bulk);
  std::random_device rd;
  rand_state_ = (std::uint64_t{rd()} << 32) ^ rd();
}

DeviceMux::~DeviceMux() {
  cancel_.cancel();
  notify_.close();
}

std::shared_ptr<DeviceMux> DeviceMux::start(std::shared_ptr<DeviceMuxRemote> remote, MuxOptions options, MuxEnv env) {
  std::shared_ptr<DeviceMux> mux(new DeviceMux(std::move(remote), std::move(options), std::move(env)));
  // The multiplexer is passed as a parameter because the coroutine frame keeps parameters, while
  // captures would die with the temporary lambda. That reference keeps the object alive until
  // address_task returns, so the task ends through stop, not through the last outside owner
  // letting go.
  rt::spawn([](std::shared_ptr<DeviceMux> m) -> asio::awaitable<void> {
    auto t = m->address_task();
    co_await std::move(t);
  }(mux));
  // Each link task on its own strand: its time-limit watchdogs touch the WebSocket too.
  for (LinkKind k : {LinkKind::Interactive, LinkKind::Bulk}) {
    auto strand = asio::make_strand(rt::Runtime::current().io());
    asio::co_spawn(strand, link_loop(mux, k), [](std::exception_ptr e) {
      if (e) rt::report_panic(rt::panic_info(e, std::source_location::current()));
    });
  }
  return mux;
}

void DeviceMux::stop() {
  cancel_.cancel();
  for (auto& l : links_) {
    std::optional<zv_mux::Session> s;
    {
      std::lock_guard lock(l->session_m);
      // Taken out under the lock but closed after it is released, so session_m is not held during
      // close and session_of already finds nothing.
      s = std::exchange(l->session, std::nullopt);
    }
    if (s) s->close(1001, "shutdown");
    l->state.set(LinkState::off());
  }
}

void DeviceMux::set_state(MuxLink& l, LinkState s) {
  // Under the watch's lock, so a stop that cancelled first always has the last word.
  l.state.modify([&](LinkState& cur) {
    if (!cancel_.is_cancelled()) cur = std::move(s);
  });
}

double DeviceMux::rand01() {
  if (env_.rand01) return env_.rand01();
  std::lock_guard lock(rand_m_);
  // splitmix64
  std::uint64_t z = (rand_state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  // The top 53 bits scaled by 2^-53 give a value from 0 up to, but not including, 1.
  return static_cast<double>(z >> 11) * (1.0 / 9007199254740992.0);
}

std::optional<zv_mux::Session> DeviceMux::session_of(LinkKind k) {
  auto& l = *links_[index(k)];
  std::lock_guard lock(l.session_m);
  return l.session;
}

asio::awaitable<std::chrono::milliseconds> DeviceMux::check() {
  auto remote = remote_;
  auto asking = remote->channels();
  auto r = co_await std::move(asking);
  if (!r) {
    logging::info(kLog, "GetDeviceChannels failed", {{"error", r.error()}});
    for (auto& l : links_) {
      l->state.modify([](LinkState& s) {
        // A failed request turns only an Idle link Off, so its waiters go direct; a link that is
        // connecting or up keeps its state and address.
        if (s.kind == LinkState::Kind::Idle) s = LinkState::off();
      });
    }
    co_return options_.channels_retry;
  }
  auto interactive = non_empty(r->interactive_url);
  // Support counts only together with an interactive address: true with an empty URL becomes
  // false.
  bool sc = r->session_changes.value_or(false) && interactive.has_value();
  if (session_changes_.value() != std::optional<bool>(sc)) session_changes_.set(sc);
  for (auto& l : links_) {
    auto addr = l->kind == LinkKind::Interactive ? interactive : non_empty(r->bulk_url);
    l->url.set(addr);
    if (!addr) {
      auto s = l->state.value();
      if (s.kind == LinkState::Kind::Idle) l->state.set(LinkState::off());
    }
  }
  // A missing or zero interval takes the default; a zero wait would make the address task ask
  // again without pause.
  if (r->recheck_ms && *r->recheck_ms != 0) co_return std::chrono::milliseconds(*r->recheck_ms);
  co_return options_.recheck_default;
}

asio::awaitable<void> DeviceMux::address_task() {
  while (!cancel_.is_cancelled()) {
    auto seen = recheck_.get().second;  // a wake during the check still cuts the wait short
    auto checking = check();
    auto wait = co_await std::move(checking);
    auto cancelled = cancel_.cancelled();
    auto sleeping = env_.clock->sleep(wait);
    auto woken = recheck_.changed(seen);
    auto race = std::move(cancelled) || std::move(sleeping) || std::move(woken);
    auto r = co_await std::move(race);
    // Index 0 is the cancel; an elapsed wait and a recheck both lead to the next check.
    if (r.index() == 0) co_return;
  }
}

LinkInfo DeviceMux::link() const { return info_of(links_[0]->state.value(), session_changes_.value()); }

asio::awaitable<void> DeviceMux::link_changed(LinkInfo previous) {
  for (;;) {
    auto [st, v1] = links_[0]->state.get();
    auto [sc, v2] = session_changes_.get();
    // Compared after both versions are read, and before any wait, so a caller whose `previous` is
    // already stale returns at once.
    if (info_of(st, sc) != previous) co_return;
    auto a = links_[0]->state.changed(v1);
    auto b = session_changes_.changed(v2);
    auto race = std::move(a) || std::move(b);
    co_await std::move(race);
  }
}

void DeviceMux::on_notify(std::string payload) {
  auto n = discovery::MuxNotify::from_bytes(std::string_view(payload));
  if (!n) return;  // unreadable notifications are dropped silently
  // Raised before the notification is sent, so a receiver finds the new count.
  if (n->kind == "exec_sessions") exec_sessions_.modify([](std::uint64_t& v) { ++v; });
  notify_.send(std::make_shared<const discovery::MuxNotify>(std::move(*n)));
}

// ---------------------------------------------------------------- the process-wide slot

std::shared_ptr<DeviceMux> install(std::shared_ptr<DeviceMuxRemote> remote, MuxOptions options, MuxEnv env) {
  if (turned_off_by_env()) return nullptr;
  std::lock_guard lock(g_slot_m);
  // While the slot is filled, later calls get the running multiplexer and their own arguments go
  // unused.
  if (!g_slot) {
    g_slot = DeviceMux::start(std::move(remote), std::move(options), std::move(env));
    return g_slot;
  }
  auto connecting = [&](LinkKind k) { return g_slot->state(k).kind == LinkState::Kind::Connecting; };
  if (connecting(LinkKind::Interactive) || connecting(LinkKind::Bulk)) {
    g_slot->kick();
    g_slot->recheck();
  }
  return g_slot;
}

std::shared_ptr<DeviceMux> current() {
  std::lock_guard lock(g_slot_m);
  return g_slot;
}

void uninstall() {
  std::shared_ptr<DeviceMux> mux;
  {
    std::lock_guard lock(g_slot_m);
    // The slot is emptied under the lock and the stop runs outside it, so current() is not held up
    // by the shutdown.
    mux = std::exchange(g_slot, nullptr);
  }
  if (mux) mux->stop();
}

// ---------------------------------------------------------------- waiting for a link

asio::awaitable<LinkWait> wait_link(std::shared_ptr<DeviceMux> mux, LinkKind kind, std::chrono::milliseconds limit) {
  if (!mux) co_return LinkWait{LinkWait::Kind::Direct, std::nullopt};
  auto& clock = *mux->env().clock;
  // Fixed once, so state changes don't extend the wait: with a limit of 5000 ms and a change after
  // 2000, 3000 remain.
  const std::int64_t deadline = clock.mono_ms() + limit.count();
  MuxLink& l = mux->link_of(kind);
  for (;;) {
    auto [st, seen] = l.state.get();
    switch (st.kind) {
      case LinkState::Kind::Up: {
        auto s = mux->session_of(kind);
        if (s && !s->is_closed()) co_return LinkWait{LinkWait::Kind::Ready, std::move(s)};
        // Up without an open session is not usable yet; wait for the next state change within the
        // time left.
        break;
      }
      case LinkState::Kind::Stopped: co_return LinkWait{LinkWait::Kind::Unavailable, std::nullopt};
      case LinkState::Kind::Off:
      case LinkState::Kind::Fallback: co_return LinkWait{LinkWait::Kind::Direct, std::nullopt};
      case LinkState::Kind::Idle:
      case LinkState::Kind::Connecting: break;
    }
    std::int64_t left = deadline - clock.mono_ms();
    if (left > 0) {
      auto changed = l.state.changed(seen);
      auto sleeping = clock.sleep(std::chrono::milliseconds(left));
      auto race = std::move(changed) || std::move(sleeping);
      auto r = co_await std::move(race);
      if (r.index() == 0) continue;
    }
    // Still Idle at the limit means no connection was under way, so the caller goes direct;
    // otherwise the link counts as unavailable.
    bool idle = l.state.value().kind == LinkState::Kind::Idle;
    co_return LinkWait{idle ? LinkWait::Kind::Direct : LinkWait::Kind::Unavailable, std::nullopt};
  }
}

}  // namespace device_mux
