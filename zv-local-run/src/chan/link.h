// A channel's link: its own WebSocket or one stream of a device link, read, written and
// closed through one set of operations. Transport trouble comes back as values.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/websocket.h"
#include "rt/cancel.h"
#include "rt/clock.h"
#include "zv_mux/session.h"

namespace chan {

// The result of one receive.
struct Msg {
  enum class Kind : std::uint8_t { Text, Binary, Close, Lost, Error, Eof, Other };
  Kind kind = Kind::Eof;
  std::string data;                   // Text, Binary; the detail of Lost and Error
  std::optional<std::uint16_t> code;  // Close
  std::string reason;                 // Close

  static Msg text(std::string s) { return {Kind::Text, std::move(s), {}, {}}; }
  static Msg binary(std::string b) { return {Kind::Binary, std::move(b), {}, {}}; }
  static Msg close(std::optional<std::uint16_t> c, std::string r) { return {Kind::Close, {}, c, std::move(r)}; }
  static Msg lost(std::string detail) { return {Kind::Lost, std::move(detail), {}, {}}; }
  static Msg error(std::string detail) { return {Kind::Error, std::move(detail), {}, {}}; }
  static Msg eof() { return {Kind::Eof, {}, {}, {}}; }
  friend bool operator==(const Msg&, const Msg&) = default;
};

struct CloseRequest {
  std::uint16_t code = 1000;
  std::string reason;
};

class Link;

namespace detail {
// The watchdog of a WebSocket link's timed sends (link.cpp).
struct SendWatch;
std::shared_ptr<SendWatch>& send_watch(Link& link);
}  // namespace detail

// Owned by the task that runs the channel.
class Link {
 public:
  static Link ws(net::WebSocket ws) { return Link(std::move(ws)); }
  static Link mux(zv_mux::MuxStream stream) { return Link(std::move(stream)); }

  bool is_mux() const { return std::holds_alternative<zv_mux::MuxStream>(v_); }
  net::WebSocket* websocket() { return std::get_if<net::WebSocket>(&v_); }
  zv_mux::MuxStream* stream() { return std::get_if<zv_mux::MuxStream>(&v_); }
  // Whether this end refused a message over its size limit (and so ended the link with 1009).
  bool refused_message() const { return refused_; }

  Link(Link&& other) noexcept = default;
  Link& operator=(Link&& other) noexcept;
  ~Link();

 private:
  explicit Link(net::WebSocket ws) : v_(std::move(ws)) {}
  explicit Link(zv_mux::MuxStream s) : v_(std::move(s)) {}
  std::variant<net::WebSocket, zv_mux::MuxStream> v_;
  bool ws_closed_ = false;  // the peer's Close was delivered; the next receive is Eof
  bool refused_ = false;
  // Made at the first timed send on a WebSocket, ended with the link.
  std::shared_ptr<detail::SendWatch> watch_;

  friend boost::asio::awaitable<Msg> recv(Link& link);
  friend std::shared_ptr<detail::SendWatch>& detail::send_watch(Link& link);
};

// WebSocket pings and pongs are answered inside the socket and never come out of recv: a loop's
// tick asks whether any arrived since it last asked, so that its idle timer counts them. A
// device-link stream has none of its own (the link's pings keep the link).
class ControlFrames {
 public:
  bool arrived(Link& link) {
    const net::WebSocket* ws = link.websocket();
    if (!ws || ws->control_frames() == seen_) return false;
    seen_ = ws->control_frames();
    return true;
  }

 private:
  std::uint64_t seen_ = 0;
};

// What a send of a session waits under. A send that the peer has not taken within `idle` is
// silence: the peer made no progress. `deadline` (monotonic milliseconds of `clock`) is the end
// of the session's phase, which may cut the wait shorter, and `stop` its cancel token. On a
// WebSocket one watchdog serves all the link's sends, on the clock of the first.
struct SendTimers {
  std::chrono::milliseconds idle{10'000};
  std::optional<std::int64_t> deadline;
  std::optional<rt::CancelToken> stop;
  std::shared_ptr<rt::Clock> clock = rt::system_clock();
};

// How a timed send ended. Past a failure or a time limit the link is unusable: a WebSocket is
// dropped, a stream may hold part of the message (fragments queued are not taken back).
enum class SendEnd : std::uint8_t { Sent, Failed, TimedOut, Stopped };

// The next message or event of the link. A message over the link's size limit ends it as
// Close 1009 "message too big", on either transport.
boost::asio::awaitable<Msg> recv(Link& link);
// One message without a time limit; false on any failure.
boost::asio::awaitable<bool> send_text(Link& link, std::string text);
boost::asio::awaitable<bool> send_binary(Link& link, std::string bytes);
// One text message under a session's timers.
boost::asio::awaitable<SendEnd> send_text(Link& link, std::string text, SendTimers timers);
// One binary message from a buffer the sender keeps for its next message: a WebSocket masks and
// writes it where it lies (what it holds afterwards is the caller's to overwrite); a stream
// takes the bytes and leaves `bytes` empty.
boost::asio::awaitable<SendEnd> send_binary_reusing(Link& link, std::string& bytes, SendTimers timers);
// Messages of both kinds in order; a WebSocket writes them together. Their bytes must stay
// alive until it completes.
boost::asio::awaitable<SendEnd> send_batch(Link& link, std::span<const net::WsOutMessage> messages,
                                           SendTimers timers);
// One text message within `limit`; false when it failed or the limit passed (fragments
// already queued on a stream stay queued).
boost::asio::awaitable<bool> send(Link& link, std::string text, std::chrono::milliseconds limit);
// Text messages in order within `limit` each; a WebSocket writes them together.
boost::asio::awaitable<bool> send_all(Link& link, std::vector<std::string> texts, std::chrono::milliseconds limit);
// Ends the link. A stream closes at once (1000 without a request); a WebSocket sends its
// Close within `limit` and drains at most min(limit, 1 s). Never fails.
boost::asio::awaitable<void> close(Link& link, std::optional<CloseRequest> request, std::chrono::milliseconds limit);
// Reads and drops messages until the peer's Close, the end, a failure or the limit.
boost::asio::awaitable<void> drain(net::WebSocket& ws, std::chrono::milliseconds limit);

// The exec channel's per-connection log callback: one line in the channel log of `dir` for
// `session_id`; writes nothing without a folder.
std::function<void(std::string_view event, std::string_view detail)> log_link_event(
    std::optional<std::filesystem::path> dir, std::string session_id);

}  // namespace chan
