// A loopback fake zorvick server for tests: scripted HTTP answers by method and path, WebSocket
// endpoints driven from the test thread, and a record of every request (method, target,
// headers, body) in arrival order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_pki.h"

namespace testing_support {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query exactly as sent
  Headers headers;     // in the order sent, names as sent
  std::string body;

  // The first value of a header (names compare without case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
  // The target without its query.
  std::string path() const;
};

class ReplyGate;

struct Reply {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // When set, written to the connection instead of an answer built from the fields above,
  // then the connection is closed (for cut-off or malformed answers).
  std::optional<std::string> raw;
  // Never answer; the connection stays open until the server is destroyed.
  bool hang = false;
  // Raw interim heads ("HTTP/1.1 103 Early Hints\r\n\r\n") written before the answer.
  std::string interim;
  // When set, the answer waits until the gate opens (an answer that comes late).
  std::shared_ptr<ReplyGate> gate;
  // When set, the head (without a length) and `body` are followed by this text again and again
  // until the client stops reading: a body that never ends.
  std::string endless;

  static Reply json(unsigned status, std::string body);
  static Reply raw_bytes(std::string bytes);
  static Reply never();
  // `reply`, held back at `gate`.
  static Reply held(std::shared_ptr<ReplyGate> gate, Reply reply);
};

// Holds answers back until the test opens it, so that a step of the client under test is still
// waiting for the server while the test does something else.
class ReplyGate {
 public:
  ReplyGate();
  // Waits until `n` requests in all have reached the gate.
  bool wait_held(std::size_t n = 1, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Lets every held answer go, and every later one at once.
  void open();

  struct State;
  const std::shared_ptr<State>& state() const { return st_; }

 private:
  std::shared_ptr<State> st_;
};

class FakeWsPeer;
class WsSocket;

class FakeServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  FakeServer();
  // Speaks TLS (https://, wss://) with this certificate.
  explicit FakeServer(std::optional<ServerCert> tls);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;                  // "http://127.0.0.1:{port}" ("https://" with TLS)
  std::string ws_url(std::string_view path) const;  // "ws://127.0.0.1:{port}{path}" ("wss://" with TLS)

  // Answers, looked up by method and path (query ignored): first the one-shot answers queued
  // with push(), in order; then the standing answer of on(); then the handler; else 404.
  void on(std::string method, std::string path, Reply reply);
  void push(std::string method, std::string path, Reply reply);
  void handle(Handler handler);
  // Like a server with a short keep-alive time: a connection that has answered and sees no
  // next request within `idle` is closed from this end. 0 (the default): kept open.
  void close_idle_after(std::chrono::milliseconds idle);

  std::vector<RecordedRequest> requests() const;
  // Waits until `n` requests (WebSocket handshakes included) have arrived.
  bool wait_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  std::size_t connections() const;
  // Connections accepted and not yet ended.
  std::size_t open_connections() const;

  // WebSocket handshakes are accepted unless an answer is scripted for "GET" and the path, in
  // which case that answer refuses the upgrade. On a path marked with flood(), the server
  // never reads and keeps sending `text` messages.
  void flood(std::string path, std::string text);
  // WebSockets accepted from now on are read at about this many bytes per second, with a small
  // receive buffer, like a peer on a slow line: a client's sends then wait for it. 0: at once.
  void pace_ws_reads(std::uint64_t bytes_per_second);
  // The next accepted WebSocket, in order of acceptance.
  std::shared_ptr<FakeWsPeer> next_ws(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // From now on, WebSockets accepted on paths that are not flooded are handed over whole, to be
  // read and written on the thread of whoever takes them with next_ws_socket, instead of going
  // to next_ws.
  void hand_over_websockets();
  std::unique_ptr<WsSocket> next_ws_socket(std::chrono::milliseconds limit = std::chrono::seconds(5));

  struct State;

 private:
  std::shared_ptr<State> st_;
};

class FakeWsPeer {
 public:
  struct Message {
    enum Kind { Text, Binary, Closed } kind = Text;
    std::string data;            // the message, or the close reason
    std::uint16_t close_code = 0;
  };

  const RecordedRequest& handshake() const;
  // The next message from the client; a Closed message once the client closed or the
  // connection ended. Nothing when the time passes first.
  std::optional<Message> next(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Gives a message's buffer back for a later message to land in: a consumer of many large
  // messages then costs no fresh pages for each.
  void recycle(std::string buffer);
  void send_text(std::string text);
  void send_binary(std::string bytes);
  // A WebSocket control ping (the client's stack answers it by itself), and the number of
  // control pongs received so far.
  void ping();
  std::size_t pongs() const;
  // While held, nothing more of the client's is read, as from a peer that stopped taking its
  // frames: the client's sends fill the connection's buffers and then wait.
  void hold_reads(bool held);
  void close(std::uint16_t code, std::string reason = {});

  struct Impl;
  explicit FakeWsPeer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace testing_support
