// HTTP/1.1 exchanges over Beast streams, the connection pools shared per server and the proxy
// ways of connecting.

#include "net/http_client.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <variant>

#include "net/connect.h"
#include "net/tls_context.h"
#include "net/tls_relay.h"
#include "net/tunnel.h"
#include "rt/notify.h"
#include "rt/select.h"

namespace net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

using Plain = beast::tcp_stream;
using Tls = beast::ssl_stream<beast::tcp_stream>;

struct Conn {
  std::variant<Plain, Tls> stream;
  Plain& lowest() {
    if (auto* p = std::get_if<Plain>(&stream)) return *p;
    return std::get<Tls>(stream).next_layer();
  }
};

using ConnPtr = std::unique_ptr<Conn>;

struct Target {
  bool tls = false;
  std::string host;
  std::uint16_t port = 0;
  std::string host_header;
  std::string origin_form;    // path and query
  std::string absolute_form;  // for plain requests through an HTTP proxy
};

HttpError make_error(HttpError::Phase phase, std::vector<std::string> causes,
                     std::optional<IoKind> io = std::nullopt, bool timeout = false) {
  HttpError e;
  e.phase = phase;
  e.causes = std::move(causes);
  e.io = io;
  e.timeout = timeout;
  return e;
}

// Our own wording for the transport's failures, so that the server client can classify them.
HttpError from_ec(HttpError::Phase phase, const boost::system::error_code& ec, std::string context = {}) {
  std::vector<std::string> causes;
  if (!context.empty()) causes.push_back(std::move(context));
  if (ec == beast::error::timeout || ec == asio::error::operation_aborted) {
    causes.push_back("operation timed out");
    return make_error(phase, std::move(causes), std::nullopt, true);
  }
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof) {
    causes.push_back("connection closed before message completed");
    return make_error(phase, std::move(causes));
  }
  if (ec.category() == asio::error::get_netdb_category() || ec.category() == asio::error::get_addrinfo_category()) {
    causes.push_back("dns error: " + ec.message());
    return make_error(phase, std::move(causes));
  }
  if (ec.category() == asio::error::get_ssl_category() || ec.category() == ssl::error::get_stream_category()) {
    causes.push_back("tls error: " + ec.message());
    return make_error(phase, std::move(causes));
  }
  causes.push_back(ec.message());
  std::optional<IoKind> io;
  if (is_os_error(ec)) io = io_kind_of(ec);
  return make_error(phase, std::move(causes), io);
}

std::expected<Target, HttpError> target_of(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) {
    return std::unexpected(make_error(HttpError::Phase::Request, {"builder error: invalid url"}));
  }
  std::string scheme(parsed->scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") {
    return std::unexpected(make_error(HttpError::Phase::Request, {"builder error: unsupported url scheme"}));
  }
  Target t;
  t.tls = scheme == "https";
  std::string_view h = parsed->encoded_host();
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  t.host = std::string(h);
  if (t.host.empty()) return std::unexpected(make_error(HttpError::Phase::Request, {"builder error: url has no host"}));
  t.port = parsed->has_port() ? parsed->port_number() : (t.tls ? 443 : 80);
  t.host_header = std::string(parsed->encoded_host_and_port());
  t.origin_form = std::string(parsed->encoded_path());
  if (t.origin_form.empty()) t.origin_form = "/";
  if (parsed->has_query()) t.origin_form += "?" + std::string(parsed->encoded_query());
  t.absolute_form = scheme + "://" + t.host_header + t.origin_form;
  return t;
}

// The start of the pool key of every route to the target's server.
std::string server_key(const Target& t) { return fmt::format("{}|{}|{}|", t.tls, t.host, t.port); }

bool has_header(const HeaderList& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (beast::iequals(k, name)) return true;
  }
  return false;
}

void set_keepalive(tcp::socket& s, std::chrono::milliseconds idle) {
  if (idle.count() <= 0) return;
  int fd = s.native_handle();
  int on = 1;
  int secs = static_cast<int>(std::max<long long>(1, idle.count() / 1000));
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
}

}  // namespace

std::string HttpError::message() const {
  std::string out;
  for (const auto& c : causes) {
    if (!out.empty()) out += ": ";
    out += c;
  }
  return out;
}

// A pooled connection the peer has closed must not carry the next request, nor a plain one
// holding bytes nobody asked for. Over TLS, waiting bytes are records of the TLS layer itself
// (session tickets, a close notice that the next read reports).
bool still_usable(Conn& conn) {
  char c;
  ssize_t n = ::recv(conn.lowest().socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return std::holds_alternative<Tls>(conn.stream);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The connections of every client on one runtime, kept per server and route: a client made
// for one session finds the idle connections of the one before it, and the bound on the
// connections to one server holds whatever the sessions do. Busy connections count as well as
// idle ones; a request that finds them all busy waits for one to come back.
struct HttpClient::Pool : std::enable_shared_from_this<HttpClient::Pool> {
  struct Idle {
    ConnPtr conn;
    Clock::time_point since;
    std::chrono::milliseconds max_idle;  // the pool_idle of the client that gave it back
    bool expired(Clock::time_point now) const { return now - since >= max_idle; }
  };
  struct Server {
    std::size_t open = 0;     // idle and busy together
    std::vector<Idle> idle;   // oldest first
  };

  std::mutex m;
  std::map<std::string, Server> servers;
  rt::Notify freed;  // a connection came back or went
  std::optional<Clock::time_point> sweep_at;
  bool closed = false;

  // Those past their time or closed by their peer are dropped first.
  std::size_t idle_count() {
    std::vector<ConnPtr> closing;
    std::size_t n = 0;
    {
      std::lock_guard lock(m);
      for (auto it = servers.begin(); it != servers.end();) {
        drop_stale(it->second, Clock::now(), closing);
        n += it->second.idle.size();
        auto here = it++;
        forget_if_empty(here);
      }
    }
    if (!closing.empty()) freed.notify_waiters();
    return n;
  }

  // Gives up a busy connection (dropped, failed or read only partly) and its place.
  void release(const std::string& key) {
    {
      std::lock_guard lock(m);
      auto it = servers.find(key);
      if (it == servers.end()) return;
      --it->second.open;
      forget_if_empty(it);
    }
    freed.notify_waiters();
  }

  // Keeps a busy connection whose answer was read whole for the next request to the server.
  void put(const std::string& key, ConnPtr conn, std::chrono::milliseconds max_idle, const asio::any_io_executor& ex) {
    {
      std::lock_guard lock(m);
      auto it = servers.find(key);
      if (it == servers.end()) return;  // not counted: only a conn that came from acquire() is put
      if (closed || max_idle.count() == 0) {
        --it->second.open;
        forget_if_empty(it);
      } else {
        const auto now = Clock::now();
        it->second.idle.push_back(Idle{std::move(conn), now, max_idle});
        arm(ex, now + max_idle);
      }
    }
    // `conn`, when not kept, closes here, outside the lock.
    freed.notify_waiters();
  }

  // Closes the idle connections whose key starts with `prefix`.
  void close_idle(std::string_view prefix) {
    std::vector<ConnPtr> closing;
    {
      std::lock_guard lock(m);
      for (auto it = servers.begin(); it != servers.end();) {
        auto here = it++;
        if (!here->first.starts_with(prefix)) continue;
        for (auto& i : here->second.idle) closing.push_back(std::move(i.conn));
        here->second.open -= here->second.idle.size();
        here->second.idle.clear();
        forget_if_empty(here);
      }
    }
    if (!closing.empty()) freed.notify_waiters();
  }

  // Closes every idle connection (the runtime is going away).
  void close_all() {
    std::vector<ConnPtr> closing;
    std::lock_guard lock(m);
    closed = true;
    for (auto it = servers.begin(); it != servers.end();) {
      for (auto& i : it->second.idle) closing.push_back(std::move(i.conn));
      it->second.open -= it->second.idle.size();
      it->second.idle.clear();
      it = it->second.open == 0 ? servers.erase(it) : std::next(it);
    }
  }

  void forget_if_empty(std::map<std::string, Server>::iterator it) {
    if (it->second.open == 0 && it->second.idle.empty()) servers.erase(it);
  }

  // Drops the idle connections of `s` that are past their idle time or that the peer closed;
  // they go to `closing`, to be closed once the lock is released.
  static void drop_stale(Server& s, Clock::time_point now, std::vector<ConnPtr>& closing) {
    for (auto it = s.idle.begin(); it != s.idle.end();) {
      if (it->expired(now) || !still_usable(*it->conn)) {
        closing.push_back(std::move(it->conn));
        it = s.idle.erase(it);
        --s.open;
      } else {
        ++it;
      }
    }
  }

  // One timer for all the pools closes every connection whose idle time has ended, whether or
  // not a later request comes to look. A sooner end replaces the timer; the later one, when it
  // fires, finds itself replaced and does nothing.
  void arm(const asio::any_io_executor& ex, Clock::time_point when) {
    if (sweep_at && *sweep_at <= when) return;
    sweep_at = when;
    auto timer = std::make_shared<asio::steady_timer>(ex, when);
    timer->async_wait([weak = weak_from_this(), timer, ex, when](boost::system::error_code) {
      if (auto self = weak.lock()) self->sweep(ex, when);
    });
  }

  void sweep(const asio::any_io_executor& ex, Clock::time_point armed_for) {
    std::vector<ConnPtr> closing;
    bool dropped = false;
    {
      std::lock_guard lock(m);
      if (sweep_at != armed_for) return;
      sweep_at.reset();
      const auto now = Clock::now();
      std::optional<Clock::time_point> next;
      for (auto it = servers.begin(); it != servers.end();) {
        const std::size_t before = closing.size();
        drop_stale(it->second, now, closing);
        dropped = dropped || closing.size() != before;
        for (const auto& i : it->second.idle) {
          if (!next || i.since + i.max_idle < *next) next = i.since + i.max_idle;
        }
        auto here = it++;
        forget_if_empty(here);
      }
      if (next) arm(ex, *next);
    }
    if (dropped) freed.notify_waiters();
  }
};

namespace {

// Every client on one execution context shares its pools; they close with the context.
class ConnPools : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit ConnPools(asio::execution_context& ctx) : service(ctx), state(std::make_shared<HttpClient::Pool>()) {}
  void shutdown() override { state->close_all(); }
  const std::shared_ptr<HttpClient::Pool> state;
};

asio::execution_context::id ConnPools::id;

std::shared_ptr<HttpClient::Pool> pools_of(const asio::any_io_executor& ex) {
  return asio::use_service<ConnPools>(asio::query(ex, asio::execution::context)).state;
}

// A place among the connections to one server, and the connection in it once there is one.
// Dropped without being given back, it closes the connection and frees the place.
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<HttpClient::Pool> pools, std::string key, ConnPtr c)
      : conn(std::move(c)), pools_(std::move(pools)), key_(std::move(key)) {}
  Lease(Lease&& o) noexcept = default;
  Lease& operator=(Lease&& o) noexcept {
    if (this != &o) {
      end();
      pools_ = std::move(o.pools_);
      key_ = std::move(o.key_);
      conn = std::move(o.conn);
    }
    return *this;
  }
  ~Lease() { end(); }

  explicit operator bool() const { return pools_ != nullptr; }
  void give_back(std::chrono::milliseconds max_idle, const asio::any_io_executor& ex) {
    auto pools = std::move(pools_);
    if (pools) pools->put(key_, std::move(conn), max_idle, ex);
  }

  ConnPtr conn;

 private:
  void end() {
    conn.reset();
    if (auto pools = std::move(pools_)) pools->release(key_);
  }
  std::shared_ptr<HttpClient::Pool> pools_;
  std::string key_;
};

// A place among the connections to the server of `key`, with an idle connection in it when
// `reuse` allows one and a usable one is there. At the bound, an idle connection that cannot
// serve this request makes way for a new one; with every connection busy the request waits for
// one to come back or go, until `until`.
asio::awaitable<std::optional<Lease>> acquire(std::shared_ptr<HttpClient::Pool> pools, const std::string& key, bool reuse,
                                              Clock::time_point until) {
  for (;;) {
    std::vector<ConnPtr> closing;  // closed once the lock is released
    std::optional<asio::awaitable<void>> freed;
    {
      std::lock_guard lock(pools->m);
      auto& s = pools->servers[key];
      HttpClient::Pool::drop_stale(s, Clock::now(), closing);
      if (reuse && !s.idle.empty()) {
        // The most recently used one: the others then reach their idle time and close.
        ConnPtr conn = std::move(s.idle.back().conn);
        s.idle.pop_back();
        co_return Lease(pools, key, std::move(conn));
      }
      if (s.open < HttpClient::kMaxPerServer) {
        ++s.open;
        co_return Lease(pools, key, nullptr);
      }
      if (!s.idle.empty()) {
        closing.push_back(std::move(s.idle.front().conn));  // its place passes to this request
        s.idle.erase(s.idle.begin());
        co_return Lease(pools, key, nullptr);
      }
      // Taken under the lock: a connection given back from here on wakes this wait.
      freed.emplace(pools->freed.async_wait());
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) co_return std::nullopt;
    auto waiting = rt::with_timeout(left, std::move(*freed));
    if (!co_await std::move(waiting)) co_return std::nullopt;
  }
}

}  // namespace

HttpClient::HttpClient(Settings settings) : settings_(std::move(settings)) {}
HttpClient::~HttpClient() = default;

std::size_t HttpClient::idle_connections() const {
  std::shared_ptr<HttpClient::Pool> pools;
  {
    std::lock_guard lock(pools_m_);
    pools = pools_.lock();
  }
  return pools ? pools->idle_count() : 0;
}

void HttpClient::close_idle(std::string_view url) {
  auto target = target_of(std::string(url));
  if (!target) return;
  std::shared_ptr<Pool> pools;
  {
    std::lock_guard lock(pools_m_);
    pools = pools_.lock();
  }
  if (pools) pools->close_idle(server_key(*target));
}

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::Builder::build() const {
  if (s_.connect_timeout.count() < 0 || s_.timeout.count() < 0 || s_.read_idle.count() < 0 || s_.pool_idle.count() < 0 ||
      s_.tcp_keepalive.count() < 0) {
    return std::unexpected("negative time limit");
  }
  return std::make_shared<HttpClient>(s_);
}

namespace {

HttpError handshake_error(const boost::system::error_code& ec) {
  auto e = from_ec(HttpError::Phase::Connect, ec, "error trying to connect");
  if (!e.timeout && e.causes.back().rfind("tls", 0) != 0) e.causes.back() = "tls handshake: " + e.causes.back();
  return e;
}

// TLS on `plain` for `host`: the name sent and the certificate verified against it.
asio::awaitable<std::expected<Tls, HttpError>> tls_handshake(Plain plain, const std::string& host) {
  Tls tls(std::move(plain), tls_client_context());
  if (!SSL_set_tlsext_host_name(tls.native_handle(), host.c_str())) {
    co_return std::unexpected(make_error(HttpError::Phase::Connect, {"error trying to connect", "tls error: server name"}));
  }
  tls.set_verify_callback(ssl::host_name_verification(host));
  boost::system::error_code ec;
  co_await tls.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(handshake_error(ec));
  co_return tls;
}

// Opens the connection for the target: TCP (direct or to the proxy), TLS with an https://
// proxy, the tunnel, then TLS with the target.
asio::awaitable<std::expected<std::unique_ptr<Conn>, HttpError>> open_conn(
    const Target& t, const std::optional<proxy::Route>& route, std::chrono::milliseconds keepalive,
    const NameResolver& resolver) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  std::optional<tcp::socket> socket;
  boost::system::error_code ip_ec;
  (void)asio::ip::make_address(t.host, ip_ec);
  const bool literal = !ip_ec;  // an address needs no name resolution
  if (!route && resolver && !literal) {
    auto found = co_await resolver(t.host);
    if (!found) co_return std::unexpected(make_error(HttpError::Phase::Connect, {"error trying to connect", found.error()}));
    for (auto& ep : *found) ep.port(t.port);
    socket.emplace(ex);
    auto connecting = net::connect_any(*socket, *found);
    ec = co_await std::move(connecting);
    if (ec) co_return std::unexpected(from_ec(HttpError::Phase::Connect, ec, "error trying to connect"));
  } else if (!route) {
    tcp::resolver dns(ex);
    auto results = co_await dns.async_resolve(t.host, std::to_string(t.port), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(from_ec(HttpError::Phase::Connect, ec, "error trying to connect"));
    socket.emplace(ex);
    auto connecting = net::connect_any(*socket, results);
    ec = co_await std::move(connecting);
    if (ec) co_return std::unexpected(from_ec(HttpError::Phase::Connect, ec, "error trying to connect"));
  } else {
    auto s = co_await proxy::tcp_connect(*route);
    if (!s) {
      co_return std::unexpected(make_error(
          HttpError::Phase::Connect,
          {"error trying to connect", fmt::format("proxy connect failed ({})", proxy::scheme_word(route->scheme)),
           s.error().message},
          s.error().kind));
    }
    const bool http_like = route->scheme == proxy::Scheme::Http || route->scheme == proxy::Scheme::Https;
    if (route->scheme == proxy::Scheme::Https) {
      set_keepalive(*s, keepalive);
      // What follows (a request in absolute form, CONNECT, the target's own TLS) is spoken
      // over the relayed plain side as over TCP to an http:// proxy.
      auto relayed = tls_relay(std::move(*s), route->host);
      auto plain = co_await std::move(relayed);
      if (!plain) co_return std::unexpected(handshake_error(plain.error()));
      socket.emplace(std::move(*plain));
    } else {
      socket.emplace(std::move(*s));
    }
    if (!http_like || t.tls) {
      std::expected<void, IoError> done;
      if (http_like) {
        done = co_await proxy::http_connect(*socket, *route, t.host, t.port);
      } else {
        done = co_await proxy::socks5_connect(*socket, *route, t.host, t.port);
      }
      if (!done) {
        std::optional<IoKind> io;
        if (done.error().kind != IoKind::Other) io = done.error().kind;
        co_return std::unexpected(make_error(
            HttpError::Phase::Connect,
            {"error trying to connect", fmt::format("proxy connect failed ({})", proxy::scheme_word(route->scheme)),
             done.error().message},
            io));
      }
    }
  }
  auto conn = std::make_unique<Conn>(Conn{Plain(std::move(*socket))});
  if (!route || route->scheme != proxy::Scheme::Https) set_keepalive(conn->lowest().socket(), keepalive);
  if (t.tls) {
    auto handshake = tls_handshake(std::move(std::get<Plain>(conn->stream)), t.host);
    auto tls = co_await std::move(handshake);
    if (!tls) co_return std::unexpected(std::move(tls.error()));
    conn->stream.emplace<Tls>(std::move(*tls));
  }
  co_return conn;
}

template <class S>
asio::awaitable<boost::system::error_code> write_req(S& s, http::request<http::string_body>& req) {
  boost::system::error_code ec;
  co_await http::async_write(s, req, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

template <class S>
asio::awaitable<boost::system::error_code> read_head(S& s, beast::flat_buffer& buf,
                                                     http::response_parser<http::string_body>& p) {
  boost::system::error_code ec;
  co_await http::async_read_header(s, buf, p, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

template <class S>
asio::awaitable<boost::system::error_code> read_rest(S& s, beast::flat_buffer& buf,
                                                     http::response_parser<http::string_body>& p) {
  boost::system::error_code ec;
  co_await http::async_read(s, buf, p, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

template <class S>
asio::awaitable<boost::system::error_code> read_piece(S& s, beast::flat_buffer& buf,
                                                     http::response_parser<http::string_body>& p) {
  boost::system::error_code ec;
  co_await http::async_read_some(s, buf, p, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

}  // namespace

asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) {
  const auto started = Clock::now();
  const bool limited = settings_.timeout.count() > 0;
  const auto deadline = started + settings_.timeout;
  auto target = target_of(request.url);
  if (!target) co_return std::unexpected(target.error());
  std::optional<proxy::Route> route = settings_.proxy ? settings_.proxy(request.url) : std::nullopt;
  const bool absolute =
      route && (route->scheme == proxy::Scheme::Http || route->scheme == proxy::Scheme::Https) && !target->tls;
  // A connection through a proxy is not one to the server direct, and one whose address came
  // through the client's own resolver (which may refuse addresses the system's gives) is kept
  // apart from those the system's resolver found.
  std::string key = server_key(*target) + (route ? *route->url() : std::string(settings_.resolver ? "resolved" : "direct"));

  http::request<http::string_body> req;
  req.method_string(request.method);
  req.target(absolute ? target->absolute_form : target->origin_form);
  req.version(11);
  req.set(http::field::host, target->host_header);
  if (!settings_.user_agent.empty() && !has_header(request.headers, "user-agent")) {
    req.set(http::field::user_agent, settings_.user_agent);
  }
  if (absolute && route->credentials) req.set(http::field::proxy_authorization, *route->basic_auth());
  for (const auto& [k, v] : request.headers) req.insert(k, v);
  if (request.body) req.body() = *request.body;
  req.keep_alive(true);
  req.prepare_payload();

  const bool keyed = has_header(request.headers, "idempotency-key");
  const bool resendable = request.method == "GET" || keyed;
  // A POST that may not run twice never rides a pooled connection: should the server close it
  // just as the request goes out, we could neither send it again nor tell whether it arrived.
  const bool may_reuse = request.method != "POST" || keyed;
  auto ex = co_await asio::this_coro::executor;
  auto pools = pools_of(ex);
  {
    std::lock_guard lock(pools_m_);
    pools_ = pools;
  }
  // The wait for a place among the connections to the server is part of the request's time.
  const auto place_until = limited                                ? deadline
                           : settings_.connect_timeout.count() > 0 ? started + settings_.connect_timeout
                                                                   : started + std::chrono::seconds(30);
  for (int attempt = 0;; ++attempt) {
    auto placing = acquire(pools, key, attempt == 0 && may_reuse, place_until);
    std::optional<Lease> lease = co_await std::move(placing);
    if (!lease) {
      co_return std::unexpected(make_error(
          HttpError::Phase::Connect,
          {"error trying to connect", fmt::format("all {} connections to the server are busy", kMaxPerServer)},
          std::nullopt, true));
    }
    const bool reused = lease->conn != nullptr;
    if (!reused) {
      auto connect_limit = settings_.connect_timeout;
      if (limited) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (connect_limit.count() == 0 || left < connect_limit) connect_limit = std::max(left, std::chrono::milliseconds(1));
      }
      std::expected<std::unique_ptr<Conn>, HttpError> opened;
      if (connect_limit.count() > 0) {
        asio::steady_timer timer(ex, connect_limit);
        auto race = open_conn(*target, route, settings_.tcp_keepalive, settings_.resolver) || timer.async_wait(asio::use_awaitable);
        auto r = co_await std::move(race);
        if (r.index() == 1) {
          co_return std::unexpected(make_error(HttpError::Phase::Connect, {"error trying to connect", "operation timed out"},
                                               std::nullopt, true));
        }
        opened = std::move(std::get<0>(r));
      } else {
        opened = co_await open_conn(*target, route, settings_.tcp_keepalive, settings_.resolver);
      }
      if (!opened) co_return std::unexpected(opened.error());
      lease->conn = std::move(*opened);
    }
    Conn* conn = lease->conn.get();

    Plain& low = conn->lowest();
    // Before each wait for the server: the request's deadline, or the idle limit when that
    // comes sooner.
    const auto arm = [&] {
      if (settings_.read_idle.count() > 0) {
        const auto idle_end = Clock::now() + settings_.read_idle;
        low.expires_at(limited ? std::min(deadline, idle_end) : idle_end);
      } else if (limited) {
        low.expires_at(deadline);
      } else {
        low.expires_never();
      }
    };
    if (limited) {
      low.expires_at(deadline);
    } else {
      low.expires_never();
    }
    beast::flat_buffer buf;
    std::optional<http::response_parser<http::string_body>> parser;
    boost::system::error_code ec;
    auto* plain = std::get_if<Plain>(&conn->stream);
    if (plain) {
      ec = co_await write_req(*plain, req);
    } else {
      ec = co_await write_req(std::get<Tls>(conn->stream), req);
    }
    // Interim answers (100 Continue, 103 Early Hints) come before the real one: each is a head
    // without a body, and the next head follows on the same connection.
    for (;;) {
      if (ec) break;
      parser.emplace();
      parser->body_limit(boost::none);
      arm();
      if (plain) {
        ec = co_await read_head(*plain, buf, *parser);
      } else {
        ec = co_await read_head(std::get<Tls>(conn->stream), buf, *parser);
      }
      unsigned status = ec ? 0 : parser->get().result_int();
      if (status < 100 || status >= 200 || status == 101) break;
    }
    if (ec) {
      // A pooled connection that failed under us: only a request that may run twice is sent
      // again, since the server may already have acted on the first copy.
      if (reused && attempt == 0 && ec != beast::error::timeout && resendable) continue;
      co_return std::unexpected(from_ec(HttpError::Phase::Request, ec, "error sending request"));
    }

    HttpResponse res;
    res.status = parser->get().result_int();
    for (const auto& f : parser->get()) res.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    BodySink sink = request.on_head ? request.on_head(res) : BodySink();
    if (sink) {
      // Piece by piece: each read's bytes are handed over and dropped before the next read.
      bool stopped = false;
      while (!parser->is_done()) {
        arm();
        if (plain) {
          ec = co_await read_piece(*plain, buf, *parser);
        } else {
          ec = co_await read_piece(std::get<Tls>(conn->stream), buf, *parser);
        }
        if (ec) break;
        auto& piece = parser->get().body();
        if (!piece.empty()) {
          if (!sink(piece)) {
            stopped = true;
            break;
          }
          piece.clear();
        }
      }
      if (ec) res.body_error = from_ec(HttpError::Phase::Body, ec, "error decoding response body");
      if (!ec && !stopped && parser->get().keep_alive() && buf.size() == 0) {
        low.expires_never();
        lease->give_back(settings_.pool_idle, ex);
      }
      co_return res;
    }
    arm();
    if (plain) {
      ec = co_await read_rest(*plain, buf, *parser);
    } else {
      ec = co_await read_rest(std::get<Tls>(conn->stream), buf, *parser);
    }
    if (ec) {
      res.body_error = from_ec(HttpError::Phase::Body, ec, "error decoding response body");
      co_return res;
    }
    res.body = std::move(parser->get().body());
    // Back to the pool only when the answer was read whole and nothing follows it: a byte left
    // over would be taken for the next request's answer.
    if (parser->get().keep_alive() && parser->is_done() && buf.size() == 0) {
      low.expires_never();
      lease->give_back(settings_.pool_idle, ex);
    }
    co_return res;
  }
}

}  // namespace net

namespace proxy {

net::HttpClient::Builder client_builder() {
  net::HttpClient::Builder b;
  b.proxy([](std::string_view url) -> std::optional<Route> {
    auto route = current()->route(url);
    if (route && !route->url()) return std::nullopt;
    return route;
  });
  return b;
}

}  // namespace proxy
