// The server client against the loopback fake server: request shape, the 401 retry with its
// idempotency key, the error texts end to end, network failures and the client rebuild floor.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <fstream>

#include "eventually.h"
#include "fake_proxy.h"
#include "fake_server.h"
#include "json/parse.h"
#include "json_literal.h"
#include "log_capture.h"
#include "net/http_client.h"
#include "rt/runtime.h"
#include "store/store.h"
#include "temp_dir.h"
#include "zorvick/client.h"
#include "zorvick/request_path.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::FakeServer;
using testing_support::Reply;
using zorvick::Method;
using zorvick::Zorvick;

using testing_support::json_of;

// Gives each test its own runtime, in-memory store and hand-moved clock. The runtime is declared
// first, so it is destroyed last, after the store and clock that were used on it.
class ZorvickTest : public ::testing::Test {
 protected:
  ZorvickTest() : rt_(2, 1) {
    rt_.start();
    store_ = std::make_shared<store::SharedStore>(std::move(*store::Store::memory()));
  }

  // Builds a client on the shared store and clock. An empty token skips set_credentials and leaves
  // the client signed out. The token callback captures the fixture to count its calls, so a client
  // must not outlive the test that made it.
  std::unique_ptr<Zorvick> client(std::string base, std::string token = "t0k") {
    auto z = std::make_unique<Zorvick>(zorvick::Config::create(base, std::nullopt), store_, clock_);
    z->with_external_tokens([this] { ++asks_; });
    if (!token.empty()) {
      EXPECT_TRUE(rt::block_on(z->set_credentials(token, far_future(), std::string("u1"))));
    }
    return z;
  }
  // One hour (3'600'000 ms) after the manual clock's present time. The tests move that clock by
  // 2000 ms at most, so a token with this expiry does not run out during a test.
  std::uint64_t far_future() const { return static_cast<std::uint64_t>(clock_->now_ms()) + 3'600'000; }

  // Runs the asynchronous request to its end on the calling thread, so a test can read as plain
  // steps.
  std::expected<json::Value, zorvick::ZvError> request(Zorvick& z, Method m, std::string path,
                                                       std::optional<json::Value> body = std::nullopt) {
    return rt::block_on(z.request(m, std::move(path), std::move(body)));
  }

  rt::Runtime rt_;
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  std::shared_ptr<store::SharedStore> store_;
  // Counts how often the client asked for a new token; atomic, so that a call from a runtime
  // thread is counted properly too.
  std::atomic<int> asks_{0};
};

TEST_F(ZorvickTest, RequestShape) {
  FakeServer server;
  server.on("GET", "/v1/me", Reply::json(200, R"({"id":"u1"})"));
  server.on("POST", "/v1/sessions/s%2F..%3Fx/local-runs", Reply::json(201, R"({"run_id":"r"})"));
  // Spaces around the base and slashes at its end are stripped. Without that, joining it to
  // `/v1/me` would give a target that starts with several slashes.
  auto z = client("  " + server.base_url() + "///  ");
  EXPECT_EQ(z->config()->base, server.base_url());

  auto me = request(*z, Method::Get, "/v1/me");
  ASSERT_TRUE(me) << me.error().message();
  EXPECT_EQ(*me, json_of(R"({"id":"u1"})"));

  // path_segment escapes the slash and the question mark, so "s/..?x" becomes `s%2F..%3Fx` and
  // stays one segment. Left as they are, they would split the path and begin a query.
  std::string key = zorvick::idempotency_key();
  std::string path = "/v1/sessions/" + zorvick::path_segment("s/..?x") + "/local-runs";
  // send() returns the status along with the answer, which is how 201 can be checked; request()
  // gives just the parsed body. The repeated X-Twice must arrive as two headers, not one
  // overwritten by the other.
  auto sent = rt::block_on(z->send(Method::Post, path, json_of(R"({"b":1,"a":[true]})"),
                                   {{"Idempotency-Key", key}, {"X-Twice", "1"}, {"X-Twice", "2"}}));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, 201);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/v1/me");
  EXPECT_EQ(reqs[0].header("User-Agent"), "tandrel/0.1.0+0150");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer t0k");
  // A request without a body must not announce a content type.
  EXPECT_EQ(reqs[0].header("Content-Type"), std::nullopt);
  EXPECT_EQ(reqs[0].body, "");

  EXPECT_EQ(reqs[1].target, "/v1/sessions/s%2F..%3Fx/local-runs");
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
  // The keys go out in the order they were given, b before a; the writer does not sort them.
  EXPECT_EQ(reqs[1].body, R"({"b":1,"a":[true]})");
  EXPECT_EQ(reqs[1].header("Idempotency-Key"), key);
  EXPECT_EQ(reqs[1].header_count("X-Twice"), 2u);
  // Extra headers come after Authorization, in the order given.
  std::vector<std::string> names;
  for (const auto& [k, v] : reqs[1].headers) names.push_back(k);
  // Gives the index of the first header with that exact name. A missing name gives the size of the
  // list, which is greater than any index, so the presence of the headers is checked separately
  // above.
  auto pos = [&](const char* n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(pos("Authorization"), pos("Idempotency-Key"));
  EXPECT_LT(pos("Idempotency-Key"), pos("X-Twice"));

  // The key has the text form of a version 4 UUID: 36 characters, with the version digit at index
  // 14, after 8 digits, a dash, 4 digits and another dash.
  EXPECT_EQ(key.size(), 36u);
  EXPECT_EQ(key[14], '4');
  EXPECT_NE(key, zorvick::idempotency_key());
}

TEST_F(ZorvickTest, ErrorTextsEndToEnd) {
  FakeServer server;
  auto z = client(server.base_url());
  struct Case {
    Reply reply;
    std::string code;
    std::string message;
    std::optional<std::string> details;
  };
  // The code is found at the top level or inside `error`, and details come from the same place. A
  // body that is not JSON, or is empty, gives UNKNOWN, whereas a code that is present but empty is
  // kept, which leaves the message ending after the colon.
  const Case cases[] = {
      {Reply::json(409, R"({"code":"FOLDER_BUSY","details":{"path":"/p"}})"), "FOLDER_BUSY",
       "zorvick refused (409): FOLDER_BUSY", R"({"path":"/p"})"},
      {Reply::json(422, R"({"error":{"code":"BAD","details":{"k":1}}})"), "BAD", "zorvick refused (422): BAD", R"({"k":1})"},
      {Reply::json(500, "<html>oops</html>"), "UNKNOWN", "zorvick refused (500): UNKNOWN", std::nullopt},
      {Reply::json(502, ""), "UNKNOWN", "zorvick refused (502): UNKNOWN", std::nullopt},
      {Reply::json(400, R"({"code":""})"), "", "zorvick refused (400): ", std::nullopt},
      // A 2xx whose body is cut off is a network failure, not a null success.
      {Reply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"partial\":"), "NETWORK", "", std::nullopt},
      // Outside 2xx a cut-off body reads as null.
      {Reply::raw_bytes("HTTP/1.1 503 Busy\r\nContent-Length: 50\r\n\r\n{\"code\":\"X\""), "UNKNOWN",
       "zorvick refused (503): UNKNOWN", std::nullopt},
  };
  for (const Case& c : cases) {
    // The reply is queued just before the request that takes it, so each row gets its own answer
    // on the same path and through the same client.
    server.push("GET", "/v1/x", c.reply);
    auto r = request(*z, Method::Get, "/v1/x");
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error().code(), c.code);
    // The network row leaves its message empty because the full text is not fixed here; the check
    // after this one tests its prefix instead.
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
    // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means
    // the message begins with "network: ".
    if (c.code == "NETWORK") {
      EXPECT_EQ(r.error().message().rfind("network: ", 0), 0u) << r.error().message();
    }
    if (c.details) {
      ASSERT_TRUE(r.error().details());
      EXPECT_EQ(*r.error().details(), json_of(*c.details));
    } else {
      EXPECT_FALSE(r.error().details());
    }
  }

  // A 204 has no body and is still a success, given back as JSON null.
  server.push("DELETE", "/v1/devices/d1", Reply::json(204, ""));
  auto gone = request(*z, Method::Delete, "/v1/devices/d1");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->is_null());

  // A complete 2xx body that is not JSON also counts as a success and reads as null, in contrast
  // to the cut-off 200 in the table above, which is a failure.
  server.push("GET", "/v1/html", Reply::json(200, "not json"));
  auto html = request(*z, Method::Get, "/v1/html");
  ASSERT_TRUE(html);
  EXPECT_TRUE(html->is_null());

  // No configuration: refused before any connection.
  Zorvick none(std::nullopt, store_, clock_);
  auto nc = rt::block_on(none.request(Method::Get, "/v1/me"));
  ASSERT_FALSE(nc);
  EXPECT_EQ(nc.error().code(), "NOT_CONFIGURED");
  EXPECT_EQ(nc.error().message(), "zorvick not configured");

  // No token: "not signed in", and the server sees nothing.
  std::size_t before = server.requests().size();
  // This client shares the store with the signed-in one and still has no token of its own to send.
  auto anon = client(server.base_url(), "");
  auto so = request(*anon, Method::Get, "/v1/me");
  ASSERT_FALSE(so);
  EXPECT_EQ(so.error().code(), "SIGNED_OUT");
  EXPECT_EQ(so.error().message(), "not signed in");
  EXPECT_EQ(server.requests().size(), before);
}

TEST_F(ZorvickTest, RetryAfter401) {
  FakeServer server;
  auto z = client(server.base_url());
  // Clears what the set-up may have counted, so that the check below sees just the asks caused by
  // the 401.
  asks_ = 0;

  // 401 and no new credentials: the token is dropped, the desktop asked once, one request.
  server.push("POST", "/v1/handoffs", Reply::json(401, R"({"code":"UNAUTHENTICATED"})"));
  // send() usually hands a refusal status back as an answer. Here the 401 leaves no token to retry
  // with, so the call itself fails with SIGNED_OUT.
  auto r = rt::block_on(z->send(Method::Post, "/v1/handoffs", json_of("{}"), {{"Idempotency-Key", "k1"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "SIGNED_OUT");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(asks_.load(), 1);
  EXPECT_FALSE(rt::block_on(z->quovanta_token()));

  // Two attempts at most: after a 401 that clears new credentials too, no third request.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ZorvickTest, RetryAfter401CarriesTheSameRequestWithTheNewToken) {
  FakeServer fresh;
  std::unique_ptr<Zorvick> z;
  // The desktop sets new credentials while the first attempt is in flight.
  fresh.handle([&](const testing_support::RecordedRequest& r) {
    // The swap happens just for a request that does not carry the new token. The first attempt
    // thus triggers it, and the retry gets its 401 without setting credentials again.
    if (r.header("Authorization") != "Bearer new") {
      rt::block_on(z->set_credentials("new", far_future(), std::string("u1")));
    }
    return Reply::json(401, R"({"error":{"code":"TOKEN_REVOKED"}})");
  });
  // The handler refers to z, so z has to be assigned before the first request reaches the server.
  z = client(fresh.base_url(), "old");
  // The first attempt goes out with "old", gets a 401 and finds "new" in place, so the request is
  // sent once more. The second 401 ends it.
  auto r = rt::block_on(z->send(Method::Post, "/v1/handoffs", json_of(R"({"s":"1"})"), {{"Idempotency-Key", "k2"}}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 401);  // a 401 to the retry is an answer
  auto reqs = fresh.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer old");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer new");
  // The retry must repeat the same request in all but its token. Keeping the idempotency key lets
  // a server recognise the two attempts as one operation and not carry it out twice.
  EXPECT_EQ(reqs[1].method, reqs[0].method);
  EXPECT_EQ(reqs[1].target, reqs[0].target);
  EXPECT_EQ(reqs[1].body, reqs[0].body);
  EXPECT_EQ(reqs[1].header("Idempotency-Key"), "k2");
  EXPECT_EQ(zorvick::refused(r->status, r->body).message(), "zorvick refused (401): TOKEN_REVOKED");

  // Through request(), two 401s in a row are a refusal with the second answer's code.
  ASSERT_TRUE(rt::block_on(z->set_credentials("old", far_future(), std::string("u1"))));
  // The credentials are "old" again at this point, so the handler swaps them once more and the
  // same two attempts follow. request() turns the final 401 into an error, where send() returned
  // it as a response.
  auto again = request(*z, Method::Get, "/v1/me");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "zorvick refused (401): TOKEN_REVOKED");
}

TEST_F(ZorvickTest, NetworkFailuresAndTheRebuildFloor) {
  testing_support::LogCapture log("info");
  // A port nobody listens on.
  std::uint16_t dead_port;
  {
    // Takes a port that the system has just handed out, then closes the server at the end of the
    // block, so that a connection to that port is refused at once.
    FakeServer gone;
    dead_port = gone.port();
  }
  auto z = client("http://127.0.0.1:" + std::to_string(dead_port));
  auto first_http = z->http();
  // The clock stands still through these three failures, so they all fall within the same floor.
  for (int i = 0; i < 3; ++i) {
    auto r = request(*z, Method::Get, "/v1/me");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "NETWORK");
    EXPECT_EQ(r.error().message(), "network: connect_refused io=ConnectionRefused");
    EXPECT_FALSE(r.error().details());
  }
  // Three failures bring one replacement: the first rebuilds the client, and the other two come
  // too soon for another.
  EXPECT_EQ(log.count("http client replaced after a network error"), 1u);
  EXPECT_NE(z->http(), first_http);
  // After 2000 ms the next failure may rebuild again, so the count goes to 2. The advance has to
  // be at least as long as the floor.
  clock_->advance(2000ms);
  EXPECT_FALSE(request(*z, Method::Get, "/v1/me"));
  EXPECT_EQ(log.count("http client replaced after a network error"), 2u);
}

// The rebuild after a network error also closes the idle connections to the server that the
// clients of the runtime share, which the failure makes suspect.
TEST_F(ZorvickTest, TheRebuildClosesTheIdleConnectionsToTheServer) {
  FakeServer server;
  // A reply set with on() stays in place, and this one serves both the first GET and the one at
  // the end of the test.
  server.on("GET", "/v1/me", Reply::json(200, "{}"));
  server.on("POST", "/v1/devices", Reply::json(201, "{}"));
  server.push("PATCH", "/v1/devices", Reply::raw_bytes(""));  // cut before any answer
  auto z = client(server.base_url());
  ASSERT_TRUE(request(*z, Method::Get, "/v1/me"));
  ASSERT_TRUE(request(*z, Method::Post, "/v1/devices"));  // never on a pooled one: a second connection
  // One connection is left over from the GET and one from the POST, so the cleanup has two to
  // close.
  ASSERT_EQ(z->http()->idle_connections(), 2u);
  auto cut = request(*z, Method::Patch, "/v1/devices");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code(), "NETWORK");
  // http() is read afresh, since the failure has replaced the client. Zero here means that the new
  // client does not take over idle connections from the old one.
  EXPECT_EQ(z->http()->idle_connections(), 0u);
  // The server's own count shows that the sockets were really closed and not just forgotten. The
  // server notices a close with some delay, hence the polling.
  EXPECT_TRUE(testing_support::eventually([&] { return server.open_connections() == 0; }));
  // The same Zorvick goes on working after the rebuild, over a newly opened connection.
  EXPECT_TRUE(request(*z, Method::Get, "/v1/me"));
}

}  // namespace
