// A zv-mux session: many logical streams over one transport, each with its own credit window,
// plus keepalive and the peer's notifications. Three tasks serve it (writer, reader,
// keepalive); users open streams, send, receive and close from any task.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "rt/clock.h"
#include "rt/queue.h"
#include "zv_mux/transport.h"

namespace zv_mux {

struct SessionConfig {
  std::chrono::milliseconds ping_interval{20'000};
  std::chrono::milliseconds idle_timeout{60'000};
  std::chrono::milliseconds open_timeout{10'000};
  std::chrono::milliseconds write_timeout{10'000};
  std::size_t max_streams = 256;
  std::size_t max_message = 16 * 1024 * 1024;
  std::size_t max_fragment = 64 * 1024;
  std::uint32_t window = 256 * 1024;
  std::uint32_t first_id = 1;
  // Drives the keepalive ticks, the idle measure and the open wait.
  std::shared_ptr<rt::Clock> clock = rt::system_clock();
};

// Why a session ended. The first cause is kept.
struct SessionEnd {
  std::optional<std::uint16_t> code;
  std::string reason;
  bool local = false;  // this side ended it
  bool dead = false;   // the peer fell silent
  friend bool operator==(const SessionEnd&, const SessionEnd&) = default;
};

// How a stream ended. The first end recorded stays.
struct StreamEnd {
  enum class Kind : std::uint8_t { Peer, Local, Lost };
  Kind kind = Kind::Lost;
  std::uint16_t code = 0;
  std::string reason;

  static StreamEnd peer(std::uint16_t code, std::string reason) { return {Kind::Peer, code, std::move(reason)}; }
  static StreamEnd local(std::uint16_t code, std::string reason) { return {Kind::Local, code, std::move(reason)}; }
  static StreamEnd lost() { return {Kind::Lost, 0, {}}; }
  friend bool operator==(const StreamEnd&, const StreamEnd&) = default;
};

struct Message {
  bool text = false;
  std::string data;

  static Message of_text(std::string s) { return {true, std::move(s)}; }
  static Message of_binary(std::string b) { return {false, std::move(b)}; }
  friend bool operator==(const Message&, const Message&) = default;
};

struct SendError {
  enum class Kind : std::uint8_t { TooBig, Ended };
  Kind kind = Kind::Ended;
  StreamEnd end;  // Ended: how the stream ended
};

struct OpenError {
  enum class Kind : std::uint8_t { Refused, Timeout, Closed, Full };
  Kind kind = Kind::Closed;
  std::uint16_t code = 0;  // Refused: the peer's code and reason
  std::string reason;

  // The texts users see: "开 stream 被拒（4404 gone）", "等 OPENED 超时", "mux 连接已断开", "stream 数已满".
  std::string to_string() const;
};

class Shared;
class StreamInner;

// One stream: send, receive and close. Move-only; when the last handle goes while the stream
// is open, it closes itself with 1000.
class MuxStream {
 public:
  // An empty handle (also what a move leaves behind); only assignment and valid() work on it.
  MuxStream();
  MuxStream(MuxStream&&) noexcept;
  MuxStream& operator=(MuxStream&&) noexcept;
  ~MuxStream();

  // One whole message, fragmented and paced by the send window; waits while the window is 0.
  boost::asio::awaitable<std::expected<void, SendError>> send(Message message);
  // The next message, or how the stream ended once its queued messages are taken.
  boost::asio::awaitable<std::expected<Message, StreamEnd>> recv();
  // Closes from this side; nothing is sent when the stream has already ended.
  void close(std::uint16_t code, std::string reason);
  // The recorded end; nothing while the stream is open.
  std::optional<StreamEnd> ended() const;

  std::uint32_t id() const;
  const SessionConfig& config() const;
  // Bytes this side may still send before the peer's next credit.
  std::uint64_t send_window() const;
  bool valid() const { return p_ != nullptr; }

  struct Parts;
  explicit MuxStream(std::unique_ptr<Parts> parts);

 private:
  std::unique_ptr<Parts> p_;
};

// A stream the peer opened, handed to the owner of the incoming queue. This side never
// answers OPENED; the owner refuses it, and dropping it closes it with 1000.
struct IncomingStream {
  std::string payload;
  MuxStream stream;

  void reject(std::uint16_t code, std::string reason);
};

struct IncomingEvent {
  enum class Kind : std::uint8_t { Stream, Notify };
  Kind kind = Kind::Notify;
  std::optional<IncomingStream> stream;  // Stream
  std::string payload;                   // Notify
};

class Session {
 public:
  // Starts the writer, reader and keepalive tasks over the transport. The receiver gets the
  // peer's streams and NOTIFY payloads; dropping it makes later peer OPENs fail with 1011.
  static std::pair<Session, rt::Receiver<IncomingEvent>> start(std::shared_ptr<Transport> transport,
                                                               SessionConfig config);

  // Opens a stream whose OPEN carries `payload` and waits for OPENED.
  boost::asio::awaitable<std::expected<MuxStream, OpenError>> open(std::string payload) const;
  // Writes a WebSocket close with this code and reason, then ends the session.
  void close(std::uint16_t code, std::string reason) const;
  bool is_closed() const;
  // Waits for the end and answers it.
  boost::asio::awaitable<SessionEnd> wait_end() const;
  // The end, once the session has ended.
  std::optional<SessionEnd> end() const;
  const SessionConfig& config() const;
  // Streams in the table right now (pending opens included).
  std::size_t streams() const;

  explicit Session(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  friend bool operator==(const Session& a, const Session& b) { return a.shared_ == b.shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace zv_mux
