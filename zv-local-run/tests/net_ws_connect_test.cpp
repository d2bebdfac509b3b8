// WebSocket connects direct and through the fake CONNECT and SOCKS5 proxies: the exact bytes
// each proxy receives, the failure texts, the caller's time limit and the bounded close wait.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <map>

#include "fake_proxy.h"
#include "fake_server.h"
#include "log_capture.h"
#include "net/tunnel.h"
#include "net/user_agent.h"
#include "net/websocket.h"
#include "rt/runtime.h"
#include "test_pki.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proxy::Resolver;
using testing_support::Endpoint;
using testing_support::FakeConnectProxy;
using testing_support::FakeServer;
using testing_support::FakeSocks5Proxy;

std::shared_ptr<const Resolver> via(std::string proxy_url) {
  std::map<std::string, std::string> env{{"ALL_PROXY", std::move(proxy_url)}};
  return std::make_shared<const Resolver>(Resolver::from_sources(
      [env](std::string_view n) -> std::optional<std::string> {
        auto it = env.find(std::string(n));
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      std::nullopt));
}

class WsConnectTest : public ::testing::Test {
 protected:
  WsConnectTest() : rt_(2, 1) {
    testing_support::TestPki::shared().trust_in_this_process();
    rt_.start();
  }

  std::expected<proxy::WsConnection, net::WsError> connect(std::string url,
                                                           std::shared_ptr<const Resolver> resolver,
                                                           net::HeaderList headers = {}) {
    net::WsRequest req{std::move(url), std::move(headers)};
    net::ws_user_agent(req.headers);
    return rt::block_on(proxy::connect_ws_timeout_with(10s, std::move(req), std::move(resolver)));
  }

  std::string error_of(std::string url, std::shared_ptr<const Resolver> resolver) {
    auto r = connect(std::move(url), std::move(resolver));
    return r ? std::string("connected") : r.error().message;
  }

  // "ws://zv.test:{port}/…": a name, so that the proxy rules apply (loopback goes direct).
  std::string named(const FakeServer& s, std::string path) {
    return "ws://zv.test:" + std::to_string(s.port()) + path;
  }
  Endpoint server_ep(const FakeServer& s) { return Endpoint{"127.0.0.1", s.port()}; }

  rt::Runtime rt_;
};

TEST_F(WsConnectTest, DirectConnectCarriesHeadersAndMessages) {
  FakeServer server;
  auto conn = connect(server.ws_url("/v1/ws?x=1"), via(""),
                      {{"Authorization", "Bearer t0k"}, {"User-Agent", "other/1"}});
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_EQ(conn->response.status, 101u);
  auto peer = server.next_ws();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->handshake().target, "/v1/ws?x=1");
  EXPECT_EQ(peer->handshake().header("Authorization"), "Bearer t0k");
  EXPECT_EQ(peer->handshake().header("User-Agent"), "tandrel/0.1.0+0150");
  EXPECT_EQ(peer->handshake().header_count("User-Agent"), 1u);

  peer->send_text("hello");
  auto got = rt::block_on(conn->ws.read());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->text);
  EXPECT_EQ(got->data, "hello");
  ASSERT_TRUE(rt::block_on(conn->ws.send_binary(std::string("\x00\x01", 2))));
  auto m = peer->next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, testing_support::FakeWsPeer::Message::Binary);
  EXPECT_EQ(m->data, std::string("\x00\x01", 2));

  peer->close(4404, "gone");
  auto end = rt::block_on(conn->ws.read());
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, net::WsError::Kind::Closed);
  ASSERT_TRUE(conn->ws.close_reason());
  EXPECT_EQ(conn->ws.close_reason()->code, 4404);
  EXPECT_EQ(conn->ws.close_reason()->reason, "gone");
}

// `n` bytes that change from each byte to the next, so a byte lost, doubled or moved shows.
std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

// Batched messages leave in one write, and reads come from one large socket read: both must
// keep every message whole and in order, small or larger than a read, over plain and TLS.
TEST_F(WsConnectTest, BatchedWritesAndLargeReadsKeepMessagesWhole) {
  // With a 2-byte head: each length form of a frame and its edges (125 | 126, 65,535 | 65,536).
  const std::vector<std::string> bodies = {"",  "a", pattern(123, 'd'), pattern(124, 'e'), pattern(65'533, 'f'),
                                           pattern(65'534, 'g'), pattern(70'000, 'b'), pattern(300'000, 'c'), "z"};
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    std::optional<FakeServer> server;
    if (tls) {
      server.emplace(testing_support::TestPki::shared().loopback());
    } else {
      server.emplace();
    }
    auto conn = connect(server->ws_url("/b"), via(""));
    ASSERT_TRUE(conn) << conn.error().message;
    auto peer = server->next_ws();
    ASSERT_TRUE(peer);

    std::vector<std::string> heads;
    for (std::size_t i = 0; i < bodies.size(); ++i) heads.push_back("h" + std::to_string(i));
    // The batch masks the bodies where they lie: it gets copies.
    std::vector<std::string> sent = bodies;
    std::vector<net::WsPartsInPlace> parts;
    for (std::size_t i = 0; i < bodies.size(); ++i) parts.push_back({heads[i], sent[i]});
    ASSERT_TRUE(rt::block_on(conn->ws.send_binary_batch(parts)));
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      auto m = peer->next();
      ASSERT_TRUE(m) << i;
      EXPECT_EQ(m->kind, testing_support::FakeWsPeer::Message::Binary);
      EXPECT_TRUE(m->data == heads[i] + bodies[i]) << "message " << i << " of " << m->data.size() << " bytes";
    }
    // A batch of both kinds keeps each message's kind as well.
    std::vector<net::WsOutMessage> mixed;
    for (std::size_t i = 0; i < bodies.size(); ++i) mixed.push_back({i % 2 == 0, bodies[i]});
    ASSERT_TRUE(rt::block_on(conn->ws.send_batch(mixed)));
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      auto m = peer->next();
      ASSERT_TRUE(m) << i;
      EXPECT_EQ(m->kind, i % 2 == 0 ? testing_support::FakeWsPeer::Message::Text : testing_support::FakeWsPeer::Message::Binary);
      EXPECT_TRUE(m->data == bodies[i]) << "mixed message " << i << " of " << m->data.size() << " bytes";
    }

    // Many small messages share a read; a large one is read past the buffer.
    for (int i = 0; i < 50; ++i) peer->send_text("t" + std::to_string(i));
    peer->send_binary(bodies[7]);
    peer->send_text("end");
    for (int i = 0; i < 50; ++i) {
      auto m = rt::block_on(conn->ws.read());
      ASSERT_TRUE(m);
      EXPECT_EQ(m->data, "t" + std::to_string(i));
    }
    auto big = rt::block_on(conn->ws.read());
    ASSERT_TRUE(big);
    EXPECT_FALSE(big->text);
    EXPECT_TRUE(big->data == bodies[7]);
    auto end = rt::block_on(conn->ws.read());
    ASSERT_TRUE(end);
    EXPECT_EQ(end->data, "end");
  }
}

// Writes far larger than a loopback socket takes at once: the first part leaves at once and
// the rest through the event loop, cut inside the gathered frames (a batch) and inside the
// payload written from the caller's buffer (a message masked in place).
TEST_F(WsConnectTest, WritesLargerThanTheSocketTakesArriveWhole) {
  FakeServer server;
  auto conn = connect(server.ws_url("/big"), via(""));
  ASSERT_TRUE(conn) << conn.error().message;
  auto peer = server.next_ws();
  ASSERT_TRUE(peer);
  const std::string a = pattern(9 << 20, 'a'), b = pattern(7 << 20, 'b'), c = pattern(12 << 20, 'c');
  // Heads of three and one bytes: the bodies' masks start at other places of the key.
  std::string sent_a = a, sent_b = b;
  ASSERT_TRUE(rt::block_on(conn->ws.send_binary_batch({{"ABC", sent_a}, {"B", sent_b}})));
  ASSERT_TRUE(rt::block_on(conn->ws.send_binary(c)));
  for (const std::string& want : {"ABC" + a, "B" + b, c}) {
    auto m = peer->next(std::chrono::seconds(20));
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->data == want) << m->data.size() << " bytes where " << want.size() << " were sent";
  }
}

// A send the socket takes at once goes on without yielding; a series of them must still give
// way now and then, or a task sharing the sender's strand (its own branches, the reader of a
// link) would wait for the whole series.
TEST_F(WsConnectTest, ASenderTheSocketKeepsUpWithGivesWay) {
  using namespace asio::experimental::awaitable_operators;
  FakeServer server;
  auto conn = connect(server.ws_url("/y"), via(""));
  ASSERT_TRUE(conn) << conn.error().message;
  auto peer = server.next_ws();
  ASSERT_TRUE(peer);
  constexpr int kMessages = 200;
  int sent = 0;
  int sent_when_other_ran = -1;
  auto sender = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kMessages; ++i) {
      auto sending = conn->ws.send_text("m" + std::to_string(i));
      EXPECT_TRUE(co_await std::move(sending));
      ++sent;
    }
  };
  auto other = [&]() -> asio::awaitable<void> {
    auto yielding = asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_await std::move(yielding);
    sent_when_other_ran = sent;
  };
  rt::block_on([&]() -> asio::awaitable<void> { co_await (sender() && other()); }());
  EXPECT_EQ(sent, kMessages);
  EXPECT_GE(sent_when_other_ran, 0);
  EXPECT_LT(sent_when_other_ran, kMessages / 2);
  for (int i = 0; i < kMessages; ++i) {
    auto m = peer->next();
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->data, "m" + std::to_string(i));
  }
}

// One message of a sender's series: its tag and number up front, then a long fill, so a frame
// cut into by another's bytes shows.
std::string numbered(char tag, int i, std::size_t size) {
  std::string s = std::string(1, tag) + std::to_string(i) + ":";
  s.resize(size, static_cast<char>('a' + i % 26));
  return s;
}

asio::awaitable<void> send_singles(net::WebSocket& ws) {
  for (int i = 0; i < 20; ++i) {
    auto sending = ws.send_binary(numbered('s', i, 150'000 + i));
    EXPECT_TRUE(co_await std::move(sending));
  }
}

asio::awaitable<void> send_text_pairs(net::WebSocket& ws) {
  for (int i = 0; i < 20; ++i) {
    auto sending = ws.send_text_batch({numbered('t', 2 * i, 70'000), numbered('t', 2 * i + 1, 10)});
    EXPECT_TRUE(co_await std::move(sending));
  }
}

asio::awaitable<void> send_viewed_parts(net::WebSocket& ws) {
  for (int i = 0; i < 20; ++i) {
    const std::string whole = numbered('p', i, 90'000);
    auto sending = ws.send_binary_parts(std::string_view(whole).substr(0, 3), std::string_view(whole).substr(3));
    EXPECT_TRUE(co_await std::move(sending));
  }
}

asio::awaitable<void> send_pings(net::WebSocket& ws) {
  for (int i = 0; i < 20; ++i) {
    auto pinging = ws.ping();
    EXPECT_TRUE(co_await std::move(pinging));
  }
}

asio::awaitable<void> send_all_at_once(net::WebSocket& ws) {
  using namespace asio::experimental::awaitable_operators;
  co_await (send_singles(ws) && send_text_pairs(ws) && send_viewed_parts(ws) && send_pings(ws));
}

// Tasks of one plain connection sending at the same time (single messages masked in place,
// batches, viewed parts, control pings): every message arrives whole, each series in order.
TEST_F(WsConnectTest, SendsFromSeveralTasksAtOnceStayWhole) {
  FakeServer server;
  auto conn = connect(server.ws_url("/c"), via(""));
  ASSERT_TRUE(conn) << conn.error().message;
  auto peer = server.next_ws();
  ASSERT_TRUE(peer);
  rt::block_on(send_all_at_once(conn->ws));
  std::map<char, int> next{{'s', 0}, {'t', 0}, {'p', 0}};
  for (int n = 0; n < 80; ++n) {
    auto m = peer->next();
    ASSERT_TRUE(m) << n;
    ASSERT_FALSE(m->data.empty());
    const char tag = m->data[0];
    ASSERT_TRUE(next.contains(tag)) << "message " << n << " starts with byte " << int(tag);
    const int i = next[tag]++;
    const std::size_t size = tag == 's' ? 150'000 + i : tag == 't' ? (i % 2 ? 10 : 70'000) : 90'000;
    EXPECT_EQ(m->kind == testing_support::FakeWsPeer::Message::Text, tag == 't');
    EXPECT_TRUE(m->data == numbered(tag, i, size)) << "message " << n << " (" << tag << i << ")";
  }
  EXPECT_EQ(next['s'], 20);
  EXPECT_EQ(next['t'], 40);
  EXPECT_EQ(next['p'], 20);
}

TEST_F(WsConnectTest, WssThroughConnectChecksTheServersCertificate) {
  const auto& pki = testing_support::TestPki::shared();
  FakeServer server(pki.loopback());
  FakeServer wrong(pki.wrong_name());
  for (const FakeServer* s : {&server, &wrong}) {
    FakeConnectProxy::Options o;
    o.tunnel_to = server_ep(*s);
    FakeConnectProxy p(o);
    auto conn = connect("wss://zv.test:" + std::to_string(s->port()) + "/ws", via(p.url()));
    if (s == &wrong) {
      ASSERT_FALSE(conn);
      EXPECT_NE(conn.error().message.find("certificate verify failed"), std::string::npos) << conn.error().message;
      EXPECT_TRUE(wrong.requests().empty());
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().message;
    auto peer = server.next_ws();
    ASSERT_TRUE(peer);
    peer->send_text("sealed");
    auto got = rt::block_on(conn->ws.read());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, "sealed");
  }
}

TEST_F(WsConnectTest, RefusedUpgradeReportsTheStatus) {
  FakeServer server;
  server.on("GET", "/v1/ws", testing_support::Reply::json(401, R"({"code":"UNAUTHENTICATED"})"));
  auto r = connect(server.ws_url("/v1/ws"), via(""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, net::WsError::Kind::Handshake);
  EXPECT_EQ(r.error().status, 401u);
}

TEST_F(WsConnectTest, ConnectTunnelSendsTheExactRequestAndRelays) {
  testing_support::LogCapture log("debug");
  FakeServer server;
  FakeConnectProxy::Options o;
  o.tunnel_to = server_ep(server);
  FakeConnectProxy p(o);
  auto conn = connect(named(server, "/ws"), via("http://al:s3cret@127.0.0.1:" + std::to_string(p.port())));
  ASSERT_TRUE(conn) << conn.error().message;
  std::string auth = "zv.test:" + std::to_string(server.port());
  ASSERT_EQ(p.heads().size(), 1u);
  EXPECT_EQ(p.heads()[0], "CONNECT " + auth + " HTTP/1.1\r\nHost: " + auth +
                              "\r\nUser-Agent: tandrel/0.1.0+0150\r\n"
                              "Proxy-Authorization: Basic YWw6czNjcmV0\r\n\r\n");
  auto peer = server.next_ws();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->handshake().header("Host"), auth);
  peer->send_text("through");
  auto got = rt::block_on(conn->ws.read());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "through");

  // Default ports and IPv6 authorities in the request line.
  FakeConnectProxy::Options refuse;
  refuse.reply = "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n";
  FakeConnectProxy p407(refuse);
  auto proxy407 = via(p407.url());
  EXPECT_EQ(error_of("wss://zv.test/x", proxy407), "proxy connect failed (http): proxy CONNECT status 407");
  EXPECT_EQ(error_of("wss://[2001:db8::1]/x", proxy407), "proxy connect failed (http): proxy CONNECT status 407");
  ASSERT_EQ(p407.heads().size(), 2u);
  EXPECT_EQ(p407.heads()[0],
            "CONNECT zv.test:443 HTTP/1.1\r\nHost: zv.test:443\r\nUser-Agent: tandrel/0.1.0+0150\r\n\r\n");
  EXPECT_EQ(p407.heads()[1].substr(0, 68),
            "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\nUser-Ag");
  EXPECT_EQ(log.count("ws via http://127.0.0.1:" + std::to_string(p407.port()) +
                      " failed: proxy CONNECT status 407"), 2u);
  EXPECT_EQ(log.text().find("s3cret"), std::string::npos);
}

TEST_F(WsConnectTest, ConnectTunnelFailureTexts) {
  FakeServer server;
  std::string ok_head = "HTTP/1.1 200 OK\r\n";
  // A head whose blank line completes exactly at the limit.
  std::string filler = "X-Pad: " + std::string(16385 - ok_head.size() - 7 - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ((ok_head + filler).size(), 16385u);
  struct Case {
    std::string reply;
    bool close_after;
    std::string expected;
  };
  const Case cases[] = {
      {"HTTP/1.1\r\n\r\n", false, "proxy connect failed (http): proxy CONNECT status 0"},
      {"HTTP/1.1 +204 Fine\r\n\r\n", false, "connected"},
      {"HTTP/1.1 200 OK\r\nVia: x", true, "proxy connect failed (http): proxy closed during CONNECT"},
      {ok_head + filler, false, "connected"},
      {ok_head + "X-Pad: " + std::string(16400, 'a') + "\r\n\r\n", false,
       "proxy connect failed (http): proxy CONNECT response header too large"},
  };
  for (const Case& c : cases) {
    FakeConnectProxy::Options o;
    o.reply = c.reply;
    o.close_after_reply = c.close_after;
    o.tunnel_to = server_ep(server);
    FakeConnectProxy p(o);
    EXPECT_EQ(error_of(named(server, "/ws"), via(p.url())), c.expected) << c.reply.substr(0, 40);
  }

  // An https route is refused before anything is connected.
  FakeConnectProxy unused;
  auto r = connect(named(server, "/ws"), via("https://127.0.0.1:" + std::to_string(unused.port())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "proxy connect failed (https): https:// proxy is not supported for websocket");
  EXPECT_EQ(unused.connections(), 0u);

  // No proxy listening: the connect error of the address tried, with its category.
  auto dead = connect(named(server, "/ws"), via("http://127.0.0.1:1"));
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().kind, net::WsError::Kind::Io);
  EXPECT_EQ(dead.error().io, net::IoKind::ConnectionRefused);
  EXPECT_EQ(dead.error().message.rfind("proxy connect failed (http): ", 0), 0u);
}

TEST_F(WsConnectTest, Socks5ExchangesAreByteExact) {
  FakeServer server;
  std::string port_bytes{static_cast<char>(server.port() >> 8), static_cast<char>(server.port() & 0xFF)};
  auto name_req = std::string("\x05\x01\x00\x03\x07", 5) + "zv.test" + port_bytes;

  {  // socks5h, no credentials: the name form.
    FakeSocks5Proxy::Options o;
    o.tunnel_to = server_ep(server);
    FakeSocks5Proxy p(o);
    auto conn = connect(named(server, "/ws"), via(p.url("socks5h")));
    ASSERT_TRUE(conn) << conn.error().message;
    EXPECT_EQ(p.received()[0], std::string("\x05\x01\x00", 3) + name_req);
    ASSERT_TRUE(server.next_ws());
  }
  {  // Credentials offered; the proxy picks user/password.
    FakeSocks5Proxy::Options o;
    o.method = 0x02;
    o.tunnel_to = server_ep(server);
    FakeSocks5Proxy p(o);
    auto conn = connect(named(server, "/ws"), via("socks5h://bob:pw@127.0.0.1:" + std::to_string(p.port())));
    ASSERT_TRUE(conn) << conn.error().message;
    EXPECT_EQ(p.received()[0], std::string("\x05\x02\x00\x02", 4) + std::string("\x01\x03", 2) + "bob" +
                                   std::string("\x02", 1) + "pw" + name_req);
  }
  {  // Credentials offered; the proxy picks none: no user/password exchange. A name-form
     // bound address of length 10 is read whole before the handshake.
    FakeSocks5Proxy::Options o;
    o.bound = std::string("\x03\x0a", 2) + "abcdefghij" + std::string("\x00\x50", 2);
    o.tunnel_to = server_ep(server);
    FakeSocks5Proxy p(o);
    auto conn = connect(named(server, "/ws"), via("socks5h://bob:pw@127.0.0.1:" + std::to_string(p.port())));
    ASSERT_TRUE(conn) << conn.error().message;
    EXPECT_EQ(p.received()[0], std::string("\x05\x02\x00\x02", 4) + name_req);
  }
  {  // An IPv4 target through socks5h still goes as an address.
    FakeSocks5Proxy::Options o;
    o.reply_code = 0x05;
    FakeSocks5Proxy p(o);
    EXPECT_EQ(error_of("ws://10.0.0.5:8080/ws", via(p.url("socks5"))),
              "proxy connect failed (socks5): socks5 connect reply 5");
    EXPECT_EQ(p.received()[0], std::string("\x05\x01\x00\x05\x01\x00\x01\x0a\x00\x00\x05\x1f\x90", 13));
  }
  {  // "socks5" resolves the name here and sends the first address.
    FakeSocks5Proxy::Options o;
    o.reply_code = 0x01;
    FakeSocks5Proxy p(o);
    proxy::Route route{proxy::Scheme::Socks5, "127.0.0.1", p.port(), std::nullopt};
    auto text = rt::block_on([](proxy::Route route) -> asio::awaitable<std::string> {
      auto r = co_await proxy::open_tunnel(route, "localhost", 80);
      co_return r ? std::string("connected") : r.error().message;
    }(route));
    EXPECT_EQ(text, "socks5 connect reply 1");
    std::string got = p.received()[0].substr(3);
    bool v4 = got == std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 10);
    bool v6 = got.size() == 22 && got[3] == '\x04';
    EXPECT_TRUE(v4 || v6);
  }
}

TEST_F(WsConnectTest, Socks5FailureTexts) {
  FakeServer server;
  struct Case {
    FakeSocks5Proxy::Options o;
    std::string scheme_and_creds;
    std::string expected;
  };
  auto opts = [](auto f) {
    FakeSocks5Proxy::Options o;
    f(o);
    return o;
  };
  const Case cases[] = {
      {opts([](auto& o) { o.method = 0x02; }), "socks5h://", "proxy connect failed (socks5h): socks5 proxy requires auth"},
      {opts([](auto& o) { o.method = 0xFF; }), "socks5h://", "proxy connect failed (socks5h): socks5 proxy: no acceptable auth method"},
      {opts([](auto& o) { o.version = 0x04; }), "socks5h://", "proxy connect failed (socks5h): not a socks5 proxy"},
      {opts([](auto& o) { o.method = 0x02; o.auth_status = 0x01; }), "socks5h://u:p@", "proxy connect failed (socks5h): socks5 auth rejected"},
      {opts([](auto& o) { o.bound = std::string("\x07\x00", 2); }), "socks5h://", "proxy connect failed (socks5h): socks5 bad reply address type"},
  };
  for (const Case& c : cases) {
    FakeSocks5Proxy p(c.o);
    std::string url = c.scheme_and_creds + "127.0.0.1:" + std::to_string(p.port());
    EXPECT_EQ(error_of(named(server, "/ws"), via(url)), c.expected) << url;
  }

  // A user name over 255 bytes: nothing but the greeting leaves this side.
  FakeSocks5Proxy::Options o;
  o.method = 0x02;
  FakeSocks5Proxy p(o);
  std::string user(256, 'u');
  EXPECT_EQ(error_of(named(server, "/ws"), via("socks5h://" + user + ":p@127.0.0.1:" + std::to_string(p.port()))),
            "proxy connect failed (socks5h): socks5 credentials too long");
  ASSERT_TRUE(p.wait_closed(1));
  EXPECT_EQ(p.received()[0], std::string("\x05\x02\x00\x02", 4));

  // A target name over 255 bytes in the name form.
  FakeSocks5Proxy plain;
  std::string host(256, 'h');
  EXPECT_EQ(error_of("ws://" + host + ".test/ws", via(plain.url("socks5h"))),
            "proxy connect failed (socks5h): socks5 host name too long");
}

TEST_F(WsConnectTest, TimeLimitAbandonsATunnelInProgress) {
  FakeConnectProxy::Options o;
  o.hang = true;
  FakeConnectProxy p(o);
  auto started = std::chrono::steady_clock::now();
  net::WsRequest req{"ws://zv.test:9/ws", {}};
  auto r = rt::block_on(proxy::connect_ws_timeout_with(150ms, std::move(req), via(p.url())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, net::WsError::Kind::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(p.wait_heads(1));
  EXPECT_TRUE(p.wait_closed(1)) << "the abandoned attempt must close its proxy connection";
}

TEST_F(WsConnectTest, CloseWaitIsBoundedOnAPeerThatNeverCloses) {
  FakeServer server;
  server.flood("/flood", "tick");
  for (int use_close : {0, 1}) {
    auto conn = connect(server.ws_url("/flood"), via(""));
    ASSERT_TRUE(conn) << conn.error().message;
    auto started = std::chrono::steady_clock::now();
    if (use_close) {
      rt::block_on(conn->ws.close(1000, "bye", 200ms));
    } else {
      rt::block_on(proxy::close_wait(conn->ws, 200ms));
    }
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 190ms) << use_close;
    EXPECT_LT(took, 5s) << use_close;
  }

  // A peer that answers the Close ends the wait at once, and sees our code.
  FakeServer polite_server;
  auto polite = connect(polite_server.ws_url("/ok"), via(""));
  ASSERT_TRUE(polite);
  auto peer = polite_server.next_ws();
  ASSERT_TRUE(peer);
  auto started = std::chrono::steady_clock::now();
  rt::block_on(polite->ws.close(1001, "going", 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  auto m = peer->next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, testing_support::FakeWsPeer::Message::Closed);
  EXPECT_EQ(m->close_code, 1001);
  EXPECT_EQ(m->data, "going");
  EXPECT_FALSE(polite->ws.is_open() && rt::block_on(polite->ws.read()).has_value());
}

}  // namespace
