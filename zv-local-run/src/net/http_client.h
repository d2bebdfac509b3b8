// The program's HTTP/1.1 client over TCP or TLS: per-request proxy choice (direct, HTTP proxy,
// CONNECT or SOCKS5 tunnel), a connect limit and an overall limit per request, and keep-alive
// connections pooled per server and route for every client of the runtime, at most
// kMaxPerServer to one server. Failures come back as values that name where they arose.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/io_error.h"
#include "net/proxy_route.h"

namespace net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse;
// Where the pieces of a body go as they arrive.
using BodySink = std::function<bool(std::string_view piece)>;

struct HttpRequest {
  std::string method;  // "GET", "POST", …
  std::string url;     // full address
  HeaderList headers;  // sent in order, after Host and the default User-Agent
  std::optional<std::string> body;
  // Called once the head has arrived (status and headers set, no body yet). A sink it answers
  // gets the body piece by piece as it arrives, and the response's body stays empty; the sink
  // returning false stops the reading (the connection is dropped). An empty sink has the body
  // read whole as usual.
  std::function<BodySink(const HttpResponse& head)> on_head;
};

// A failure of the client: where it arose, whether a limit ran out, the chain of causes (most
// general first) and the category of the first operating-system error among them.
struct HttpError {
  enum class Phase { Request, Connect, Body };
  Phase phase = Phase::Request;
  bool timeout = false;
  std::vector<std::string> causes;
  std::optional<IoKind> io;

  std::string message() const;  // the causes joined with ": "
};

struct HttpResponse {
  unsigned status = 0;
  HeaderList headers;
  std::string body;
  // Set when the head arrived but the body could not be read whole (cut off, timed out).
  std::optional<HttpError> body_error;
};

// The proxy route for one request address; nothing goes direct.
using ProxyFn = std::function<std::optional<proxy::Route>(std::string_view url)>;

// Name resolution for direct connections in place of the system's: the addresses of a host
// name (their ports are replaced by the URL's), or the reason it is refused.
using NameResolver = std::function<boost::asio::awaitable<
    std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string>>(std::string host)>;

class HttpClient {
 public:
  struct Settings {
    ProxyFn proxy;
    NameResolver resolver;
    std::string user_agent;
    std::chrono::milliseconds connect_timeout{0};  // 0: none
    std::chrono::milliseconds timeout{0};          // whole request; 0: none
    // Longest wait for the answer's head, and then for each next piece of a body read piece
    // by piece (a body read whole must arrive whole within it); 0: none.
    std::chrono::milliseconds read_idle{0};
    std::chrono::milliseconds pool_idle{90'000};
    std::chrono::milliseconds tcp_keepalive{0};    // idle time before probes; 0: off
  };

  class Builder {
   public:
    Builder& proxy(ProxyFn fn) { s_.proxy = std::move(fn); return *this; }
    Builder& resolver(NameResolver fn) { s_.resolver = std::move(fn); return *this; }
    Builder& user_agent(std::string ua) { s_.user_agent = std::move(ua); return *this; }
    Builder& connect_timeout(std::chrono::milliseconds d) { s_.connect_timeout = d; return *this; }
    Builder& timeout(std::chrono::milliseconds d) { s_.timeout = d; return *this; }
    Builder& read_idle_timeout(std::chrono::milliseconds d) { s_.read_idle = d; return *this; }
    Builder& pool_idle_timeout(std::chrono::milliseconds d) { s_.pool_idle = d; return *this; }
    Builder& tcp_keepalive(std::chrono::milliseconds d) { s_.tcp_keepalive = d; return *this; }
    // Refuses settings it cannot honour (negative limits).
    std::expected<std::shared_ptr<HttpClient>, std::string> build() const;

   private:
    Settings s_;
  };

  explicit HttpClient(Settings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The connections to one server (scheme, host, port and route) that all clients of one
  // runtime keep open together, busy and idle. A request that finds them all busy waits for
  // one, within its time limit (the connect limit when it has none, else 30 s).
  static constexpr std::size_t kMaxPerServer = 16;

  boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send(HttpRequest request);

  // The idle connections of the pools this client used, which it shares with the other
  // clients of its runtime.
  std::size_t idle_connections() const;
  // Closes the idle connections to the server of `url`, by every route: after a network error
  // they are as suspect as the one that failed.
  void close_idle(std::string_view url);

  struct Pool;

 private:
  Settings settings_;
  mutable std::mutex pools_m_;
  std::weak_ptr<Pool> pools_;
};

}  // namespace net

namespace proxy {

// A builder whose proxy function routes every request through proxy::current().
net::HttpClient::Builder client_builder();

}  // namespace proxy
