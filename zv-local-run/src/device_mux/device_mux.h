// The device multiplexer: the one process-wide pair of long-lived device links ("interactive"
// and "bulk"), their addresses from the server, the state each link publishes, and the way
// other subsystems find a live link.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "device_mux/link_state.h"
#include "device_mux/mux_options.h"
#include "device_mux/notify_broadcast.h"
#include "devices/device_wire.h"
#include "json/value.h"
#include "net/proxy_route.h"
#include "rt/cancel.h"
#include "rt/clock.h"
#include "rt/watch.h"
#include "zv_mux/session.h"

namespace discovery {
struct MuxNotify;
}

namespace device_mux {

// How the mux reaches the server.
class DeviceMuxRemote {
 public:
  virtual ~DeviceMuxRemote() = default;
  // The link addresses, or an error text.
  virtual boost::asio::awaitable<std::expected<devices::DeviceChannels, std::string>> channels() = 0;
  // The current access token, or nothing.
  virtual boost::asio::awaitable<std::optional<std::string>> token() = 0;
};

// Time, randomness and the proxy route behind the links; tests replace them.
struct MuxEnv {
  std::shared_ptr<rt::Clock> clock = rt::system_clock();
  std::function<double()> rand01;                  // [0, 1); a seeded generator when empty
  std::shared_ptr<const proxy::Resolver> resolver;  // proxy::current() when empty
};

struct MuxLink {
  explicit MuxLink(LinkKind k) : kind(k) {}
  rt::Watch<std::optional<std::string>> url;  // every successful check republishes it
  rt::Watch<LinkState> state{LinkState::idle()};
  std::mutex session_m;  // held only to read, store or take the handle
  std::optional<zv_mux::Session> session;
  const LinkKind kind;
};

// What the session-change discovery learns of the notification link.
struct LinkInfo {
  bool known = false;            // the first address check has answered whether the feed is offered
  bool session_changes = false;  // the feed is offered
  bool connected = false;        // the interactive link is up
  friend bool operator==(const LinkInfo&, const LinkInfo&) = default;
};

using NotifyPtr = std::shared_ptr<const discovery::MuxNotify>;
using NotifyReceiver = Broadcast<NotifyPtr>::Receiver;

class DeviceMux : public std::enable_shared_from_this<DeviceMux> {
 public:
  // Builds the mux with both links Idle and starts the address-check task and one task per
  // link, interactive first. Nothing is sent before the tasks run.
  static std::shared_ptr<DeviceMux> start(std::shared_ptr<DeviceMuxRemote> remote, MuxOptions options,
                                          MuxEnv env = {});
  ~DeviceMux();

  // Ends every task; closes each live session with 1001 "shutdown"; both links become Off.
  void stop();
  LinkState state(LinkKind k) const { return links_[index(k)]->state.value(); }
  // Asks the server for the addresses once, publishes them, and answers the wait until the
  // next check.
  boost::asio::awaitable<std::chrono::milliseconds> check();

  LinkInfo link() const;
  // Completes once link() differs from `previous` (or at the next change of either watched
  // value after which it still differs).
  boost::asio::awaitable<void> link_changed(LinkInfo previous);
  NotifyReceiver subscribe_notify() { return notify_.subscribe(); }
  std::uint64_t exec_sessions() const { return exec_sessions_.value(); }
  rt::Watch<std::uint64_t>& exec_sessions_watch() { return exec_sessions_; }
  std::optional<bool> session_changes() const { return session_changes_.value(); }

  MuxLink& link_of(LinkKind k) { return *links_[index(k)]; }
  // The live session of a link, if any.
  std::optional<zv_mux::Session> session_of(LinkKind k);
  const MuxOptions& options() const { return options_; }
  const MuxEnv& env() const { return env_; }
  const rt::CancelToken& cancel_token() const { return cancel_; }

  // Cuts short the reconnect waits of both links, and the address-check wait.
  void kick() { kick_.modify([](std::uint64_t& v) { ++v; }); }
  void recheck() { recheck_.modify([](std::uint64_t& v) { ++v; }); }

  // Link-task internals (link_loop.cpp, link_notify.cpp).
  void set_state(MuxLink& l, LinkState s);  // ignored once the mux is stopped
  double rand01();
  void on_notify(std::string payload);
  rt::Watch<std::uint64_t>& kick_watch() { return kick_; }
  std::shared_ptr<DeviceMuxRemote> remote() const { return remote_; }

 private:
  DeviceMux(std::shared_ptr<DeviceMuxRemote> remote, MuxOptions options, MuxEnv env);
  static std::size_t index(LinkKind k) { return static_cast<std::size_t>(k); }
  boost::asio::awaitable<void> address_task();

  const MuxOptions options_;
  MuxEnv env_;
  const std::shared_ptr<DeviceMuxRemote> remote_;
  std::array<std::unique_ptr<MuxLink>, 2> links_;
  rt::Watch<std::uint64_t> exec_sessions_{0};
  Broadcast<NotifyPtr> notify_{64};
  rt::Watch<std::optional<bool>> session_changes_;
  rt::CancelToken cancel_;
  rt::Watch<std::uint64_t> kick_{0};
  rt::Watch<std::uint64_t> recheck_{0};
  std::mutex rand_m_;
  std::uint64_t rand_state_;
};

// Starts the process-wide mux, or keeps the installed one (hastening a waiting reconnect and
// an address check). Nothing, and no change, when "ZV_DEVICE_MUX" is "off" in any case.
std::shared_ptr<DeviceMux> install(std::shared_ptr<DeviceMuxRemote> remote, MuxOptions options, MuxEnv env = {});
std::shared_ptr<DeviceMux> current();
// Takes the installed mux out and stops it; nothing when none is installed.
void uninstall();

struct LinkWait {
  enum class Kind : std::uint8_t { Ready, Direct, Unavailable };
  Kind kind = Kind::Direct;
  std::optional<zv_mux::Session> session;  // Ready
};

// Waits at most `limit` for the link to become usable.
boost::asio::awaitable<LinkWait> wait_link(std::shared_ptr<DeviceMux> mux, LinkKind kind, std::chrono::milliseconds limit);

// True when the path after the host begins with "/gw/" (a text without "://" is all path).
bool is_gateway_url(std::string_view url);
// 404: no addresses; 2xx: the body as DeviceChannels (unreadable: no addresses); else "status {}".
std::expected<devices::DeviceChannels, std::string> parse_channels(std::uint16_t status, const json::Value& body);

}  // namespace device_mux
