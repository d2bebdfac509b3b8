// The HTTP client's ways to the server: direct with pooled connections, through an HTTP proxy,
// a CONNECT tunnel and SOCKS5, and its time limit.

#include <gtest/gtest.h>

#include "fake_proxy.h"
#include "fake_server.h"
#include "net/http_client.h"
#include "rt/runtime.h"
#include "zorvick/errors.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FakeServer;
using testing_support::Reply;

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() : rt_(2, 1) { rt_.start(); }

  std::shared_ptr<net::HttpClient> make(std::optional<proxy::Route> route, std::chrono::milliseconds timeout = 10s) {
    return *net::HttpClient::Builder()
                .proxy([route](std::string_view) { return route; })
                .user_agent("tandrel/0.1.0+0150")
                .connect_timeout(5s)
                .timeout(timeout)
                .build();
  }
  std::expected<net::HttpResponse, net::HttpError> get(net::HttpClient& c, std::string url) {
    return rt::block_on(c.send(net::HttpRequest{"GET", std::move(url), {}, std::nullopt}));
  }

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
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(c->idle_connections(), 1u);
}

TEST_F(HttpClientTest, PlainTargetThroughAnHttpProxyUsesTheAbsoluteForm) {
  FakeServer proxy_server;  // plays the proxy: it records what it was asked
  proxy_server.handle([](const auto&) { return Reply::json(200, "{}"); });
  proxy::Route route{proxy::Scheme::Http, "127.0.0.1", proxy_server.port(), proxy::Credentials{"al", "pw"}};
  auto c = make(route);
  ASSERT_TRUE(get(*c, "http://zv.test:8080/v1/me?x=1"));
  auto reqs = proxy_server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "http://zv.test:8080/v1/me?x=1");
  EXPECT_EQ(reqs[0].header("Host"), "zv.test:8080");
  EXPECT_EQ(reqs[0].header("Proxy-Authorization"), "Basic YWw6cHc=");
}

TEST_F(HttpClientTest, TunnelsAndTheirFailures) {
  FakeServer server;
  server.on("GET", "/v1/me", Reply::json(200, R"({"id":"u"})"));

  testing_support::FakeSocks5Proxy::Options so;
  so.tunnel_to = testing_support::Endpoint{"127.0.0.1", server.port()};
  testing_support::FakeSocks5Proxy socks(so);
  auto via_socks = make(proxy::Route{proxy::Scheme::Socks5h, "127.0.0.1", socks.port(), std::nullopt});
  auto r = get(*via_socks, "http://zv.test:8080/v1/me");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, R"({"id":"u"})");
  EXPECT_EQ(socks.received()[0], std::string("\x05\x01\x00\x05\x01\x00\x03\x07zv.test\x1f\x90", 17));
  EXPECT_EQ(server.requests().back().target, "/v1/me");

  testing_support::FakeConnectProxy::Options co;
  co.reply = "HTTP/1.1 403 Forbidden\r\n\r\n";
  testing_support::FakeConnectProxy connect(co);
  auto via_connect = make(proxy::Route{proxy::Scheme::Http, "127.0.0.1", connect.port(), std::nullopt});
  auto refused = get(*via_connect, "https://zv.test/v1/me");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "error trying to connect: proxy connect failed (http): proxy CONNECT status 403");
  EXPECT_EQ(zorvick::net_kind(refused.error()), "proxy");
  EXPECT_EQ(connect.heads()[0].substr(0, 36), "CONNECT zv.test:443 HTTP/1.1\r\nHost: ");
}

TEST_F(HttpClientTest, TimeLimitAndCutOffBodies) {
  FakeServer server;
  server.on("GET", "/slow", Reply::never());
  server.on("GET", "/cut", Reply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"));
  auto c = make(std::nullopt, 200ms);
  auto started = std::chrono::steady_clock::now();
  auto slow = get(*c, server.base_url() + "/slow");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().timeout);
  EXPECT_EQ(zorvick::net_kind(slow.error()), "timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  auto cut = get(*c, server.base_url() + "/cut");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 200u);
  ASSERT_TRUE(cut->body_error);
  EXPECT_EQ(cut->body_error->phase, net::HttpError::Phase::Body);
}

}  // namespace
