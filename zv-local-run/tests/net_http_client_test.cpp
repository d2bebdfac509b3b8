// The HTTP client's ways to the server: direct with pooled connections, through an HTTP proxy,
// a CONNECT tunnel, SOCKS5 and an https:// proxy, over TLS, and its time limits.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "eventually.h"
#include "fake_proxy.h"
#include "fake_server.h"
#include "net/http_client.h"
#include "rt/runtime.h"
#include "test_pki.h"
#include "zorvick/errors.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FakeServer;
using testing_support::Reply;
using testing_support::TestPki;

// gtest builds a new fixture for each test, so a test starts with its own running runtime. Tests
// build clients with make() and drive them with get() or send(), which block the test thread until
// the call has ended.
class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() : rt_(2, 1) {
    // Trust is set up before the runtime starts and before a test can build a client, so the HTTPS
    // tests can connect to servers that carry pki.loopback().
    TestPki::shared().trust_in_this_process();
    rt_.start();
  }

  // The proxy callback ignores the target and hands back the given route each time. Loopback
  // targets, which proxy::Resolver would send directly, therefore still go through the fake
  // proxies on 127.0.0.1. An empty route means a direct connection.
  std::shared_ptr<net::HttpClient> make(std::optional<proxy::Route> route, std::chrono::milliseconds timeout = 10s,
                                        std::chrono::milliseconds idle = 30s) {
    return *net::HttpClient::Builder()
                .proxy([route](std::string_view) { return route; })
                .user_agent("tandrel/0.1.0+0150")
                .connect_timeout(5s)
                .timeout(timeout)
                .pool_idle_timeout(idle)
                .build();
  }
  // A failure before the response head comes back as the error of the expected, while one in the
  // body comes back inside the response as body_error. A true result alone does not prove that the
  // body is whole.
  std::expected<net::HttpResponse, net::HttpError> get(net::HttpClient& c, std::string url) {
    return send(c, "GET", std::move(url));
  }
  // The body is fixed to "{}", for GET as well. Tests that need no body or a body sink build their
  // own HttpRequest.
  std::expected<net::HttpResponse, net::HttpError> send(net::HttpClient& c, std::string method, std::string url,
                                                        net::HeaderList headers = {}) {
    return rt::block_on(c.send(net::HttpRequest{std::move(method), std::move(url), std::move(headers), "{}"}));
  }

  // As a fixture member the runtime is destroyed after the locals of the test body, so it outlives
  // the clients, servers and futures that a test declares.
  rt::Runtime rt_;
};

TEST_F(HttpClientTest, DirectRequestsShareOneConnection) {
  FakeServer server;
  server.on("GET", "/a", Reply::json(200, R"({"n":1})"));
  auto c = make(std::nullopt);
  for (int i = 0; i < 3; ++i) {
    auto r = get(*c, server.base_url() + "/a");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body, R"({"n":1})");
  }
  // The first request opens the connection and the other two take it from the pool; after the last
  // one it lies idle there again. That gives one connection seen by the server and one idle in the
  // client.
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(c->idle_connections(), 1u);
}

TEST_F(HttpClientTest, PlainTargetThroughAnHttpProxyUsesTheAbsoluteForm) {
  FakeServer proxy_server;  // plays the proxy: it records what it was asked
  proxy_server.handle([](const auto&) { return Reply::json(200, "{}"); });
  proxy::Route route{proxy::Scheme::Http, "127.0.0.1", proxy_server.port(), proxy::Credentials{"al", "pw"}};
  auto c = make(route);
  // The client connects to the proxy's address and leaves the name to the proxy, so zv.test does
  // not have to resolve on this machine.
  ASSERT_TRUE(get(*c, "http://zv.test:8080/v1/me?x=1"));
  auto reqs = proxy_server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "http://zv.test:8080/v1/me?x=1");
  // Host names the target with its port, not the proxy that the bytes are sent to.
  EXPECT_EQ(reqs[0].header("Host"), "zv.test:8080");
  // The value is the base64 form of "al:pw", the two credentials of the route joined by a colon.
  EXPECT_EQ(reqs[0].header("Proxy-Authorization"), "Basic YWw6cHc=");
}

TEST_F(HttpClientTest, TunnelsAndTheirFailures) {
  FakeServer server;
  server.on("GET", "/v1/me", Reply::json(200, R"({"id":"u"})"));

  testing_support::FakeSocks5Proxy::Options so;
  // The proxy ends its tunnel at the local server, so a request for zv.test:8080 can be answered
  // without that host existing.
  so.tunnel_to = testing_support::Endpoint{"127.0.0.1", server.port()};
  testing_support::FakeSocks5Proxy socks(so);
  auto via_socks = make(proxy::Route{proxy::Scheme::Socks5h, "127.0.0.1", socks.port(), std::nullopt});
  auto r = get(*via_socks, "http://zv.test:8080/v1/me");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, R"({"id":"u"})");
  // The greeting is 05 01 00: version 5, one method offered, no authentication. The connect
  // request follows with address type 03, a name of 7 bytes sent unresolved, and port 0x1f90 =
  // 8080. The explicit length of 3 + 4 + 1 + 7 + 2 = 17 is needed because the literal holds zero
  // bytes, at which a plain C string would end.
  EXPECT_EQ(socks.received()[0], std::string("\x05\x01\x00\x05\x01\x00\x03\x07zv.test\x1f\x90", 17));
  // Inside a tunnel the server is spoken to as if directly, so the target is the bare path and not
  // the absolute form that a plain HTTP proxy gets.
  EXPECT_EQ(server.requests().back().target, "/v1/me");

  testing_support::FakeConnectProxy::Options co;
  co.reply = "HTTP/1.1 403 Forbidden\r\n\r\n";
  testing_support::FakeConnectProxy connect(co);
  auto via_connect = make(proxy::Route{proxy::Scheme::Http, "127.0.0.1", connect.port(), std::nullopt});
  auto refused = get(*via_connect, "https://zv.test/v1/me");
  ASSERT_FALSE(refused);
  // The message nests from the outside in: the connect phase, the proxy step with its scheme, then
  // the status the proxy gave. The kind is "proxy", so callers can tell a refusing proxy from a
  // failing server.
  EXPECT_EQ(refused.error().message(), "error trying to connect: proxy connect failed (http): proxy CONNECT status 403");
  EXPECT_EQ(zorvick::net_kind(refused.error()), "proxy");
  // 36 is the length of the expected text, which stops before the Host value. Port 443 comes from
  // the https scheme, as the URL names none.
  EXPECT_EQ(connect.heads()[0].substr(0, 36), "CONNECT zv.test:443 HTTP/1.1\r\nHost: ");
}

TEST_F(HttpClientTest, TimeLimitAndCutOffBodies) {
  FakeServer server;
  server.on("GET", "/slow", Reply::never());
  // The head promises 10 bytes and 3 follow, so the body can never be complete.
  server.on("GET", "/cut", Reply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"));
  auto c = make(std::nullopt, 200ms);
  auto started = std::chrono::steady_clock::now();
  auto slow = get(*c, server.base_url() + "/slow");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().timeout);
  EXPECT_EQ(zorvick::net_kind(slow.error()), "timeout");
  // The bound is far above the 200 ms limit to tolerate a busy machine, and still shows that the
  // call did not last until the 5 s connect limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  auto cut = get(*c, server.base_url() + "/cut");
  // The head arrived whole, so the call counts as a success with status 200. The 7 missing bytes
  // are reported through body_error, which callers must check before they use the body.
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 200u);
  ASSERT_TRUE(cut->body_error);
  EXPECT_EQ(cut->body_error->phase, net::HttpError::Phase::Body);
}

TEST_F(HttpClientTest, IdleLimitEndsAWaitForTheHeadOrTheNextPiece) {
  FakeServer server;
  server.on("GET", "/slow", Reply::never());
  // A server that sends the head and a first piece, then nothing, keeping the connection open.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which lets the kernel pick a free one at bind.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  // getsockname writes the port the kernel chose back into a, from where the URL of the second
  // request takes it.
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  // The promise keeps the server's socket open until the client has given up.
  std::promise<void> done;
  std::thread stalled([&, f = done.get_future()]() mutable {
    int fd = ::accept(listener, nullptr, nullptr);
    char buf[4096];
    (void)::recv(fd, buf, sizeof buf, 0);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    // Closing before the client's limit has passed would end the body by a cut connection, and the
    // test would no longer see the idle timeout.
    f.wait();
    ::close(fd);
  });

  // Built without make(), which would set an overall time limit. Here the limit under test is the
  // 200 ms that may pass without anything to read.
  auto c = *net::HttpClient::Builder().connect_timeout(5s).read_idle_timeout(200ms).build();
  auto slow = get(*c, server.base_url() + "/slow");
  ASSERT_FALSE(slow);
  // With no byte of the head received, the idle limit fails the whole call, in contrast to the
  // stalled body below.
  EXPECT_TRUE(slow.error().timeout);

  std::string got;
  net::HttpRequest req{"GET", "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/", {}, std::nullopt};
  // on_head runs once the head is known and returns the sink for the body. The sink takes the
  // pieces as they come and returns true to ask for more. It holds got by reference, which works
  // because block_on returns before got goes out of scope.
  req.on_head = [&](const net::HttpResponse&) -> net::BodySink {
    return [&](std::string_view piece) {
      got.append(piece);
      return true;
    };
  };
  auto stalled_body = rt::block_on(c->send(std::move(req)));
  // The thread is released and joined before the assertions that follow. A failed ASSERT leaves
  // the function at once, and destroying a thread that is still joinable would terminate the
  // process.
  done.set_value();
  stalled.join();
  ::close(listener);
  ASSERT_TRUE(stalled_body);
  // The piece that came before the stall has reached the sink, so a timeout does not take back
  // what was already delivered.
  EXPECT_EQ(got, "abc");
  ASSERT_TRUE(stalled_body->body_error);
  EXPECT_TRUE(stalled_body->body_error->timeout);
}

TEST_F(HttpClientTest, InterimAnswersAreSkippedAndEachRequestGetsItsOwnAnswer) {
  FakeServer server;
  // The counter numbers the answers, so a response handed to the wrong request shows up as a wrong
  // n.
  int n = 0;
  server.handle([&](const auto&) {
    Reply r = Reply::json(200, R"({"n":)" + std::to_string(++n) + "}");
    // Two interim heads go out ahead of the real answer, the second with a header of its own. A
    // client that took the 100 as final would report the wrong status and leave the rest to be
    // read as the answer to the next request.
    r.interim = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n";
    return r;
  });
  auto c = make(std::nullopt);
  for (int i = 1; i <= 3; ++i) {
    auto r = get(*c, server.base_url() + "/v1/devices");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body, R"({"n":)" + std::to_string(i) + "}");
  }
  EXPECT_EQ(server.connections(), 1u);
}

TEST_F(HttpClientTest, AnswerFollowedByStrayBytesIsNotPooled) {
  FakeServer server;
  // Content-Length 2 ends the body after "ok". The bytes behind it belong to no request, and on a
  // reused connection they would pass for the answer to the next one.
  server.on("GET", "/a", Reply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n\r\n"));
  auto c = make(std::nullopt);
  auto r = get(*c, server.base_url() + "/a");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(c->idle_connections(), 0u);
}

TEST_F(HttpClientTest, OnlyRequestsThatMayRunTwiceAreSentAgainOnAFailedPooledConnection) {
  struct Case {
    std::string method;
    net::HeaderList headers;
    std::size_t arrivals;  // of the second request
    bool answered;
  };
  // Without a key, POST and PUT reach the server once and fail. A POST with an Idempotency-Key and
  // a GET are sent again and get the third reply. PUT counts as not repeatable here, although HTTP
  // defines it as idempotent.
  const std::vector<Case> cases = {
      {"POST", {}, 1, false},
      {"PUT", {}, 1, false},
      {"POST", {{"Idempotency-Key", "k-1"}}, 2, true},
      {"GET", {}, 2, true},
  };
  for (const Case& k : cases) {
    FakeServer server;
    // The pushed replies are used up in order: 200 for the first request, the empty one for the
    // first arrival of the second request, and 201 for its repeat.
    server.push(k.method, "/v1/devices", Reply::json(200, "{}"));
    // The pooled connection is cut once the request has been read: it may have been acted on.
    server.push(k.method, "/v1/devices", Reply::raw_bytes(""));
    server.push(k.method, "/v1/devices", Reply::json(201, "{}"));
    auto c = make(std::nullopt);
    ASSERT_TRUE(send(*c, k.method, server.base_url() + "/v1/devices", k.headers));
    auto second = send(*c, k.method, server.base_url() + "/v1/devices", k.headers);
    // One arrival belongs to the first request. For GET the total is 1 + 2 = 3, for a POST without
    // a key it is 1 + 1 = 2.
    EXPECT_EQ(server.requests().size(), 1 + k.arrivals) << k.method;
    EXPECT_EQ(second.has_value(), k.answered) << k.method;
    if (!second) {
      EXPECT_EQ(zorvick::net_kind(second.error()), "reset") << second.error().message();
    }
  }
}

TEST_F(HttpClientTest, PostWithoutIdempotencyKeyNeverTakesAPooledConnection) {
  struct Case {
    std::string method;
    net::HeaderList headers;
    std::size_t connections;  // after a GET and then this request
  };
  // The GET opens the first connection, and a second one appears just for the POST without a key.
  // PATCH without a key rides the pooled connection, so the rule is narrower than the one for
  // sending again.
  const std::vector<Case> cases = {
      {"POST", {}, 2},
      {"POST", {{"Idempotency-Key", "k-1"}}, 1},
      {"PATCH", {}, 1},
      {"GET", {}, 1},
  };
  for (const Case& k : cases) {
    FakeServer server;
    server.on("GET", "/v1/me", Reply::json(200, "{}"));
    server.on(k.method, "/v1/devices", Reply::json(200, "{}"));
    auto c = make(std::nullopt);
    ASSERT_TRUE(get(*c, server.base_url() + "/v1/me"));
    // The GET's connection must be back in the pool first. Otherwise a count of 2 could mean that
    // there was nothing to reuse.
    ASSERT_EQ(c->idle_connections(), 1u);
    auto r = send(*c, k.method, server.base_url() + "/v1/devices", k.headers);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(server.connections(), k.connections) << k.method << " " << k.headers.size();
  }
}

TEST_F(HttpClientTest, IdlePooledConnectionsCloseWhenTheirIdleTimeEnds) {
  FakeServer server;
  server.on("GET", "/a", Reply::json(200, "{}"));
  auto c = make(std::nullopt, 10s, 100ms);
  std::vector<std::future<std::expected<net::HttpResponse, net::HttpError>>> calls;
  // The calls are started before the first result is awaited, so they can overlap and open several
  // connections.
  for (int i = 0; i < 20; ++i) calls.push_back(rt::spawn_future(c->send(net::HttpRequest{"GET", server.base_url() + "/a", {}, {}})));
  for (auto& f : calls) ASSERT_TRUE(f.get());
  // The exact number is left open, since a call may reuse a connection that an earlier one has
  // just given back.
  EXPECT_GT(c->idle_connections(), 0u);
  // No further request is made, so the closing has to come from the idle limit itself. Both ends
  // are checked: the client's pool is empty and the server has seen its connections close.
  EXPECT_TRUE(testing_support::eventually([&] { return c->idle_connections() == 0 && server.open_connections() == 0; }));
}

// Clients made one after another (one per session) share the connections of their server; a
// proxied route is kept apart, and requests that never ride a pooled connection still keep no
// more than the bound open.
TEST_F(HttpClientTest, NewClientsShareTheConnectionsOfTheirServer) {
  FakeServer server;
  server.handle([](const auto&) { return Reply::json(200, "{}"); });
  // Each client is a temporary that is gone before the next round, yet the connection lives on, so
  // the pool outlasts the client that filled it.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(get(*make(std::nullopt), server.base_url() + "/a")) << i;
  EXPECT_EQ(server.connections(), 1u);

  // The same server as the proxy of a plain target: a connection of its own.
  auto proxied = make(proxy::Route{proxy::Scheme::Http, "127.0.0.1", server.port(), std::nullopt});
  ASSERT_TRUE(get(*proxied, server.base_url() + "/a"));
  EXPECT_EQ(server.connections(), 2u);
  EXPECT_EQ(server.requests().back().target, server.base_url() + "/a");

  // A POST without a key never takes a pooled connection, so each of the 40 opens its own: 2 + 40
  // = 42.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(send(*make(std::nullopt), "POST", server.base_url() + "/p")) << i;
  EXPECT_EQ(server.connections(), 42u);
  // The extra one is the connection of the proxied route, which is counted apart from the direct
  // ones. The server notices a close with some delay, hence the waiting.
  EXPECT_TRUE(testing_support::eventually([&] { return server.open_connections() <= net::HttpClient::kMaxPerServer + 1; }))
      << server.open_connections();
}

// Concurrent requests to one server open the bound's connections and wait for them beyond it,
// each within its own time limit.
TEST_F(HttpClientTest, ConcurrentRequestsBeyondTheBoundWaitForAConnection) {
  FakeServer server;
  auto gate = std::make_shared<testing_support::ReplyGate>();
  server.on("GET", "/held", Reply::held(gate, Reply::json(200, "{}")));
  // Eight calls more than the bound, so that eight are left without a connection while the gate is
  // shut.
  constexpr std::size_t kCalls = net::HttpClient::kMaxPerServer + 8;
  // Each call has its own client, which shows that the bound holds across clients. The vector
  // keeps them alive while their calls run.
  std::vector<std::shared_ptr<net::HttpClient>> clients;
  std::vector<std::future<std::expected<net::HttpResponse, net::HttpError>>> calls;
  for (std::size_t i = 0; i < kCalls; ++i) {
    clients.push_back(make(std::nullopt));
    calls.push_back(rt::spawn_future(clients.back()->send(net::HttpRequest{"GET", server.base_url() + "/held", {}, {}})));
  }
  // From here on the permitted connections are taken by held replies, so the next request must
  // wait for one.
  ASSERT_TRUE(gate->wait_held(net::HttpClient::kMaxPerServer));

  auto hurried = make(std::nullopt, 300ms);
  auto waited = get(*hurried, server.base_url() + "/held");
  ASSERT_FALSE(waited);
  // Waiting for a free place counts as connecting. The overall limit of 300 ms ends it, and the
  // kind is "connect_timeout" because the request was never sent.
  EXPECT_EQ(zorvick::net_kind(waited.error()), "connect_timeout") << waited.error().message();
  EXPECT_EQ(server.connections(), net::HttpClient::kMaxPerServer);

  // The gate must open before the futures are read, as the held calls could otherwise end only by
  // their time limit.
  gate->open();
  for (auto& f : calls) {
    auto r = f.get();
    EXPECT_TRUE(r) << r.error().message();
  }
  EXPECT_EQ(server.connections(), net::HttpClient::kMaxPerServer);
  // The hurried request gave up before it was sent, so it is missing from the server's count.
  EXPECT_EQ(server.requests().size(), kCalls);
}

// A connection the server closed while it lay idle carries no request, not even one that could
// not be sent again (PUT): the request goes out on a new one.
TEST_F(HttpClientTest, AConnectionTheServerClosedWhileIdleIsNotReused) {
  // PUT is the telling case: it is not sent again after a failure, so its success shows that the
  // dead connection was left aside before anything was written. GET could also succeed through a
  // second attempt.
  for (const std::string method : {"GET", "PUT"}) {
    FakeServer server;
    server.close_idle_after(50ms);
    server.on(method, "/a", Reply::json(200, "{}"));
    auto c = make(std::nullopt);
    ASSERT_TRUE(send(*c, method, server.base_url() + "/a"));
    ASSERT_TRUE(testing_support::eventually([&] { return server.open_connections() == 0; }));
    auto again = send(*c, method, server.base_url() + "/a");
    EXPECT_TRUE(again) << method << ": " << again.error().message();
    EXPECT_EQ(server.connections(), 2u) << method;
  }
}

// A request whose answer was not read to its end, or that failed, closes its connection and
// gives its place back: more of them than the bound leave the next request free to connect.
TEST_F(HttpClientTest, RequestsEndedEarlyGiveTheirPlaceBack) {
  FakeServer server;
  Reply endless = Reply::json(200, "first");
  endless.endless = std::string(4096, 'x');
  server.on("GET", "/endless", endless);
  server.on("GET", "/cut", Reply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"));
  server.on("GET", "/never", Reply::never());
  server.on("GET", "/a", Reply::json(200, "{}"));
  // Returning false from the sink stops the reading at the first piece, with the rest of the body
  // still unread.
  const auto stop_at_first_piece = [](const net::HttpResponse&) -> net::BodySink {
    return [](std::string_view) { return false; };
  };
  for (const std::string path : {"/endless", "/cut", "/never"}) {
    auto c = make(std::nullopt, 100ms);
    // The loop runs one time more than the bound. If an ended request kept its place, the last
    // round would find none free.
    for (std::size_t i = 0; i <= net::HttpClient::kMaxPerServer; ++i) {
      net::HttpRequest req{"GET", server.base_url() + path, {}, std::nullopt};
      // The other two paths need no sink: /cut ends for lack of bytes and /never by the 100 ms
      // limit.
      if (path == "/endless") req.on_head = stop_at_first_piece;
      (void)rt::block_on(c->send(std::move(req)));
    }
    EXPECT_EQ(c->idle_connections(), 0u) << path;
    // The same client and its 100 ms limit are used, so a place that was not given back would show
    // as a timeout here.
    auto next = get(*c, server.base_url() + "/a");
    EXPECT_TRUE(next) << path << ": " << next.error().message();
  }
}

TEST_F(HttpClientTest, HttpsDirectThroughConnectSocksAndAnHttpsProxy) {
  const auto& pki = TestPki::shared();
  FakeServer server(pki.loopback());
  server.on("GET", "/v1/me", Reply::json(200, R"({"id":"u"})"));
  testing_support::FakeConnectProxy connect;
  testing_support::FakeConnectProxy::Options tls_options;
  tls_options.tls = pki.loopback();
  testing_support::FakeConnectProxy tls_proxy(tls_options);
  testing_support::FakeSocks5Proxy socks;
  FakeServer plain_proxy(pki.loopback());  // an https:// proxy asked for a plain http:// address
  plain_proxy.handle([](const auto&) { return Reply::json(200, R"({"via":"proxy"})"); });
  const proxy::Credentials pw{"al", "pw"};

  struct Case {
    std::string name;
    std::optional<proxy::Route> route;
    std::string url;
    std::string body;
  };
  // The first four cases end at the same TLS server by different ways. In the last one the proxy
  // answers for zv.test itself, and that server is not reached.
  const std::vector<Case> cases = {
      {"direct", std::nullopt, server.base_url() + "/v1/me", R"({"id":"u"})"},
      {"connect", proxy::Route{proxy::Scheme::Http, "127.0.0.1", connect.port(), std::nullopt},
       server.base_url() + "/v1/me", R"({"id":"u"})"},
      {"https proxy", proxy::Route{proxy::Scheme::Https, "127.0.0.1", tls_proxy.port(), pw},
       server.base_url() + "/v1/me", R"({"id":"u"})"},
      {"socks5", proxy::Route{proxy::Scheme::Socks5, "127.0.0.1", socks.port(), std::nullopt},
       server.base_url() + "/v1/me", R"({"id":"u"})"},
      {"https proxy, http base", proxy::Route{proxy::Scheme::Https, "127.0.0.1", plain_proxy.port(), pw},
       "http://zv.test/v1/me", R"({"via":"proxy"})"},
  };
  for (const Case& k : cases) {
    auto c = make(k.route);
    // Each case touches one of the two servers, so their sum can be compared without knowing
    // which. A rise of 1 after two requests means that the second reused the connection, and that
    // no case took over one from an earlier route.
    std::size_t before = server.connections() + plain_proxy.connections();
    for (int i = 0; i < 2; ++i) {  // the second over the pooled connection
      auto r = get(*c, k.url);
      ASSERT_TRUE(r) << k.name << ": " << r.error().message();
      EXPECT_EQ(r->body, k.body) << k.name;
    }
    EXPECT_EQ(server.connections() + plain_proxy.connections(), before + 1) << k.name;
  }
  EXPECT_EQ(tls_proxy.heads()[0].find("Proxy-Authorization: Basic YWw6cHc=\r\n") != std::string::npos, true)
      << tls_proxy.heads()[0];
  EXPECT_EQ(plain_proxy.requests()[0].target, "http://zv.test/v1/me");
  EXPECT_EQ(plain_proxy.requests()[0].header("Proxy-Authorization"), "Basic YWw6cHc=");
}

TEST_F(HttpClientTest, CertificatesThatFailAreTlsErrorsAndTheServerSeesNothing) {
  const auto& pki = TestPki::shared();
  FakeServer wrong_name(pki.wrong_name());
  FakeServer untrusted(pki.untrusted());
  // This server's own certificate is accepted, so the failure in the third case has to come from
  // the proxy's.
  FakeServer good(pki.loopback());
  testing_support::FakeConnectProxy::Options bad_proxy_options;
  bad_proxy_options.tls = pki.untrusted();
  testing_support::FakeConnectProxy bad_proxy(bad_proxy_options);
  struct Case {
    std::string name;
    // A reference, so that the checks after the call read the counters of the running server. The
    // servers are declared before the table and outlive it.
    const FakeServer& server;
    std::optional<proxy::Route> route;
  };
  const std::vector<Case> cases = {
      {"wrong name", wrong_name, std::nullopt},
      {"untrusted", untrusted, std::nullopt},
      {"proxy certificate", good, proxy::Route{proxy::Scheme::Https, "127.0.0.1", bad_proxy.port(), std::nullopt}},
  };
  for (const Case& k : cases) {
    auto r = get(*make(k.route), k.server.base_url() + "/v1/me");
    ASSERT_FALSE(r) << k.name;
    // A proxy with a bad certificate is reported as "tls" too, unlike a proxy that refuses the
    // tunnel, which gives "proxy".
    EXPECT_EQ(zorvick::net_kind(r.error()), "tls") << k.name << ": " << r.error().message();
    EXPECT_TRUE(k.server.requests().empty()) << k.name;
  }
  // The handshake with the proxy fails before the CONNECT is sent, so the proxy does not learn
  // which target was wanted.
  EXPECT_TRUE(bad_proxy.heads().empty());
}

}  // namespace
