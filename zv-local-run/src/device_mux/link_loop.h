// One device link's life: connect, hello and welcome, run the session, and after every end
// decide by the close code whether and when to try again.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "device_mux/device_mux.h"
#include "json/value.h"
#include "rt/queue.h"
#include "zv_mux/session.h"

namespace device_mux {

// How one connection attempt failed.
struct LinkError {
  enum class Kind : std::uint8_t { Closed, Http, NoToken, Other };
  Kind kind = Kind::Other;
  std::optional<std::uint16_t> code;  // Closed
  std::string text;                   // Closed: the reason; Other: what failed
  std::uint16_t status = 0;           // Http

  // The log form: Closed(Some(4409), "x"), Http(401), NoToken, Other("connect timeout").
  std::string debug() const;
};

// The decision after an attempt or a session ended.
struct LinkNext {
  enum class Kind : std::uint8_t { Backoff, Restart, FallbackUntilRecheck, FallbackFor, Replaced, Stop };
  Kind kind = Kind::Backoff;
  std::string reason;

  // The log form: Backoff, FallbackFor("too_many_devices"), Stop("unauthorized"), …
  std::string debug() const;
  friend bool operator==(const LinkNext&, const LinkNext&) = default;
};

// The end of a connection mapped to the next step; `instance_id` tells this helper's own
// replacement (4413) from another's.
LinkNext on_link_close(std::optional<std::uint16_t> code, std::string_view reason, std::string_view instance_id);

// The session limits of a link's kind with the welcome's "window", "max_streams" and
// "ping_ms" applied where they are positive integers.
zv_mux::SessionConfig session_config(LinkKind kind, const json::Value& welcome);

struct Connected {
  zv_mux::Session session;
  rt::Receiver<zv_mux::IncomingEvent> incoming;
};

// One attempt: WebSocket, hello, welcome, session.
boost::asio::awaitable<std::expected<Connected, LinkError>> connect(std::shared_ptr<DeviceMux> mux, LinkKind kind,
                                                                    std::string address);

// The link task; runs until the mux is cancelled or the link is replaced or stopped.
boost::asio::awaitable<void> link_loop(std::shared_ptr<DeviceMux> mux, LinkKind kind);

// Per session: the server's notifications in, the server's streams refused.
boost::asio::awaitable<void> notify_task(rt::Receiver<zv_mux::IncomingEvent> incoming, std::weak_ptr<DeviceMux> mux);

}  // namespace device_mux
