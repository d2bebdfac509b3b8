// The device methods and the heartbeat through the real binary against the loopback fake
// server: registration and its stored record per user, forced registration, switched and
// revoked notices, revoking devices, the device listing, and one heartbeat per sign-in.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "desktop_client.h"
#include "devices/machine_key.h"
#include "eventually.h"
#include "fake_proxy.h"
#include "fake_server.h"
#include "helper_process.h"
#include "temp_dir.h"
#include "test_pki.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Desktop;
using testing_support::FakeServer;
using testing_support::far_future_ms;
using testing_support::HelperProcess;
using testing_support::Reply;
using testing_support::TempDir;
using testing_support::TestPki;

// Every test here answers this target with an interval of 300 seconds, far longer than a test
// runs, so a second heartbeat within one test cannot come from the schedule.
const char* kBeat = "/machine/v1/heartbeat";

// Both arguments are spliced in without escaping, so they must hold no quotes or backslashes. The
// default client id is the one the registration body is expected to carry, so a device built
// without a second argument looks like this computer.
std::string device_json(const std::string& id, const std::string& client = "cd-1") {
  return R"({"device_id":")" + id + R"(","client_device_id":")" + client +
         R"(","name":"Box","platform":"linux","status":"active","created_at":"t"})";
}

// Compares the raw target exactly, percent-encoding included: a DELETE of "/v1/devices/x%2F.." is
// not counted under "/v1/devices", and a different method on the same target is not counted
// either.
std::size_t count(const FakeServer& s, const std::string& method, const std::string& target) {
  std::size_t n = 0;
  for (const auto& r : s.requests()) n += r.method == method && r.target == target;
  return n;
}

// `data` must already be serialized JSON, since it is placed in the event unquoted.
std::string changed(const std::string& data) { return R"({"event":"devices.changed","data":)" + data + "}"; }

// Runs two helper processes one after the other on the same data directory. The first registers
// two users, and the second must find the first user's id on disk without posting again.
TEST(DevicesE2E, RegistrationStoredPerUserAndKeptAcrossRestarts) {
  TempDir tmp;
  FakeServer server;
  server.on("POST", kBeat, Reply::json(200, R"({"status":"ok","heartbeat_interval_seconds":300})"));
  // Queued replies are used up in order, one per post, so the first user to register gets d-u1 and
  // the second d-u2. An unexpected extra post would upset these ids as well as the counts.
  server.push("POST", "/v1/devices", Reply::json(201, device_json("d-u1")));
  server.push("POST", "/v1/devices", Reply::json(201, device_json("d-u2")));
  {
    Desktop d;
    d.init(tmp / "data", server.base_url());
    EXPECT_EQ(d.call("devices.local"), R"({"result":{"name":"Box","platform":"linux","deviceId":null}})");
    d.sign_in("tok-a", "u1");
    // None of these parameters forces a registration: `refresh` counts only as the boolean true,
    // so the string "yes" is treated like a missing field. The first pass posts and the other two
    // answer from the stored id.
    for (const char* params : {"{}", "null", R"({"refresh":"yes"})"}) {
      EXPECT_EQ(d.call("devices.register", params), R"({"result":{"device_id":"d-u1"}})") << params;
    }
    EXPECT_EQ(count(server, "POST", "/v1/devices"), 1u);  // the stored id is reused
    EXPECT_EQ(d.call("devices.local"), R"({"result":{"name":"Box","platform":"linux","deviceId":"d-u1"}})");

    d.sign_in("tok-b", "u2");
    // The record belongs to the user, not to the computer: u1's id is still stored, yet u2 starts
    // with none.
    EXPECT_EQ(d.call("devices.local"), R"({"result":{"name":"Box","platform":"linux","deviceId":null}})");
    EXPECT_EQ(d.call("devices.register"), R"({"result":{"device_id":"d-u2"}})");
    // A first registration has no earlier id to replace, and changing users is no device change,
    // so neither sends a notice.
    EXPECT_TRUE(d.changes().empty());

    std::vector<testing_support::RecordedRequest> posts;
    for (const auto& r : server.requests()) {
      if (r.target == "/v1/devices") posts.push_back(r);
    }
    ASSERT_EQ(posts.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      std::string user = i == 0 ? "u1" : "u2";
      std::string key;
      // The hardware key is expected only where the machine has a readable UUID. The test derives
      // it the same way in its own process, so it holds on machines with and without one. The user
      // id goes into the key, so each body is checked against its own user's key.
      if (const auto& uuid = hardware::process_machine_uuid()) key = R"(,"hardware_key":")" + hardware::key(*uuid, user) + "\"";
      EXPECT_EQ(posts[i].body,
                R"({"client_device_id":"cd-1","name":"Box","platform":"linux","client_version":"1.2.3")" + key + "}");
      // Each call after a sign-in carries that sign-in's token.
      EXPECT_EQ(posts[i].header("Authorization"), i == 0 ? "Bearer tok-a" : "Bearer tok-b");
    }
    // The first helper must have exited before another one opens the same data directory; the end
    // of its input is what makes it leave with status 0.
    d.process().close_stdin();
    EXPECT_EQ(d.process().wait(), 0) << d.process().stderr_text();
  }
  Desktop again;
  again.init(tmp / "data", server.base_url());
  again.sign_in("tok-c", "u1");
  EXPECT_EQ(again.call("devices.local"), R"({"result":{"name":"Box","platform":"linux","deviceId":"d-u1"}})");
  EXPECT_EQ(again.call("devices.register"), R"({"result":{"device_id":"d-u1"}})");
  EXPECT_EQ(count(server, "POST", "/v1/devices"), 2u);
}

// The five queued answers are the script of this test, one per post: a new id, the same id,
// another id, a refusal, and a fresh id. The order of the calls below must match it.
TEST(DevicesE2E, ForcedRegistrationSwitchedAndRevoked) {
  TempDir tmp;
  FakeServer server;
  server.on("POST", kBeat, Reply::json(200, R"({"status":"ok","heartbeat_interval_seconds":300})"));
  server.push("POST", "/v1/devices", Reply::json(201, device_json("d-1")));
  server.push("POST", "/v1/devices", Reply::json(200, device_json("d-1")));
  server.push("POST", "/v1/devices", Reply::json(200, device_json("d-2")));
  server.push("POST", "/v1/devices",
              Reply::json(409, R"({"code":"CONFLICT","details":{"reason":"device_revoked"}})"));
  server.push("POST", "/v1/devices", Reply::json(200, device_json("d-3")));
  Desktop d;
  d.init(tmp / "data", server.base_url());

  // Refused before anything is sent. If this call did reach the server it would use up the first
  // queued answer and shift all later expectations by one.
  EXPECT_EQ(d.call("devices.register", R"({"refresh":true})"),
            R"({"error":{"code":"SIGNED_OUT","message":"not signed in"}})");
  EXPECT_EQ(count(server, "POST", "/v1/devices"), 0u);

  d.sign_in("tok", "u1");
  EXPECT_EQ(d.call("devices.register"), R"({"result":{"device_id":"d-1"}})");
  EXPECT_EQ(d.call("devices.register", R"({"refresh":true})"), R"({"result":{"device_id":"d-1"}})");
  EXPECT_TRUE(d.changes().empty());  // the same id again is no change

  EXPECT_EQ(d.call("devices.register", R"({"refresh":true})"), R"({"result":{"device_id":"d-2"}})");
  // The list holds just this notice, and the check after the refusal again expects just one, so
  // `changes()` must yield only what arrived since it was last asked.
  EXPECT_EQ(d.changes(), std::vector<std::string>{changed(R"({"device_id":"d-2","previous_device_id":"d-1","reason":"switched"})")});

  // The caller still gets the server's error with its details. The reason device_revoked
  // additionally clears the stored id, which the notice reports as a null device_id with d-2 as
  // the previous one.
  EXPECT_EQ(d.call("devices.register", R"({"refresh":true})"),
            R"({"error":{"code":"CONFLICT","message":"zorvick refused (409): CONFLICT","details":{"reason":"device_revoked"}}})");
  EXPECT_EQ(d.changes(), std::vector<std::string>{changed(R"({"device_id":null,"previous_device_id":"d-2","reason":"revoked"})")});
  EXPECT_EQ(d.call("devices.local"), R"({"result":{"name":"Box","platform":"linux","deviceId":null}})");

  // Nothing stored any more: the next plain registration posts again, with no notice.
  EXPECT_EQ(d.call("devices.register"), R"({"result":{"device_id":"d-3"}})");
  EXPECT_TRUE(d.changes().empty());
  EXPECT_EQ(count(server, "POST", "/v1/devices"), 5u);
}

TEST(DevicesE2E, RevokeAndTheDeviceListing) {
  TempDir tmp;
  FakeServer server;
  server.on("POST", kBeat, Reply::json(200, R"({"status":"ok","heartbeat_interval_seconds":300})"));
  server.on("POST", "/v1/devices", Reply::json(201, device_json("d-mine")));
  server.on("DELETE", "/v1/devices/d-other", Reply::json(204, ""));
  server.on("DELETE", "/v1/devices/d-mine", Reply::json(200, "{}"));
  // The slash in the id "x/.." must arrive percent-encoded, so that the id stays a single path
  // segment and cannot lead to another path. The count at the end of the test confirms this target
  // was the one asked for.
  server.on("DELETE", "/v1/devices/x%2F..", Reply::json(403, R"({"code":"FORBIDDEN","details":{"why":"not yours"}})"));
  server.push("GET", "/v1/devices",
              Reply::json(200, R"({"devices":[)" + device_json("d-other", "cd-9") + "," + device_json("d-mine") +
                                   "]}"));
  // The second entry has nothing but an id. One incomplete entry fails the whole listing with
  // "unexpected response"; the good entry beside it is not returned alone.
  server.push("GET", "/v1/devices", Reply::json(200, R"({"devices":[)" + device_json("d-a") + R"(,{"device_id":"d-b"}]})"));
  server.push("GET", "/v1/devices", Reply::json(200, R"({"devices":[]})"));
  Desktop d;
  d.init(tmp / "data", server.base_url());

  EXPECT_EQ(d.call("devices.list"), R"({"error":{"code":"SIGNED_OUT","message":"not signed in"}})");
  d.sign_in("tok", "u1");
  EXPECT_EQ(d.call("devices.register"), R"({"result":{"device_id":"d-mine"}})");

  EXPECT_EQ(d.call("devices.list"),
            R"({"result":{"devices":[)"
            R"({"deviceId":"d-other","name":"Box","platform":"linux","status":"active","lastSeenAt":null,"current":false},)"
            R"({"deviceId":"d-mine","name":"Box","platform":"linux","status":"active","lastSeenAt":null,"current":true}]}})");
  EXPECT_EQ(d.call("devices.list"), R"({"error":{"code":"UNKNOWN","message":"unexpected response"}})");
  EXPECT_EQ(d.call("devices.list"), R"({"result":{"devices":[]}})");

  EXPECT_EQ(d.call("devices.revoke", "{}"), R"({"error":{"code":"INVALID_ARGUMENT","message":"missing field `device_id`"}})");
  EXPECT_EQ(d.call("devices.revoke", R"({"device_id":"x/.."})"),
            R"({"error":{"code":"FORBIDDEN","message":"zorvick refused (403): FORBIDDEN","details":{"why":"not yours"}}})");
  EXPECT_EQ(d.call("devices.revoke", R"({"device_id":"d-other"})"), R"({"result":{}})");
  // Revoking some other device leaves this computer's record alone and sends no notice, unlike the
  // revocation of d-mine below.
  EXPECT_TRUE(d.changes().empty());
  EXPECT_EQ(d.call("devices.local"), R"({"result":{"name":"Box","platform":"linux","deviceId":"d-mine"}})");

  // Revoking this computer's own device forgets its id, so nothing goes on using it.
  EXPECT_EQ(d.call("devices.revoke", R"({"device_id":"d-mine"})"), R"({"result":{}})");
  EXPECT_EQ(d.changes(), std::vector<std::string>{changed(R"({"device_id":null,"previous_device_id":"d-mine","reason":"revoked"})")});
  EXPECT_EQ(d.call("devices.local"), R"({"result":{"name":"Box","platform":"linux","deviceId":null}})");
  EXPECT_EQ(count(server, "DELETE", "/v1/devices/x%2F.."), 1u);
}

TEST(DevicesE2E, OneHeartbeatPerSignInAndStoppedBySignOut) {
  TempDir tmp;
  FakeServer server;
  server.on("POST", kBeat, Reply::json(200, R"({"status":"ok","heartbeat_interval_seconds":300})"));
  Desktop d;
  d.init(tmp / "data", server.base_url());
  // An absence can only be checked by waiting, so this costs the full 100 ms whenever it passes.
  EXPECT_FALSE(server.wait_requests(1, 100ms));  // nothing before a sign-in

  // Concurrent sign-ins: each runs in a task of its own, and one heartbeat task results.
  std::vector<int> ids;
  // The four sign-ins are gathered into one string and written at once, so the helper has them all
  // before any reply is read. Calling `sign_in` four times would wait for each and never overlap
  // them.
  std::string lines;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(d.next_id());
    lines += R"({"id":)" + std::to_string(ids.back()) +
             R"(,"method":"auth.set","params":{"access_token":"tok-)" + std::to_string(i) +
             R"(","expires_at":)" + std::to_string(far_future_ms()) + R"(,"user_id":"u1"}})" "\n";
  }
  d.process().write(lines);
  for (int id : ids) EXPECT_TRUE(d.reply(id).starts_with(R"({"result":)"));
  // Each sign-in also opens the forward connection; only the heartbeats are counted here.
  auto beats = [&] {
    std::vector<testing_support::RecordedRequest> out;
    for (const auto& r : server.requests()) {
      if (r.method == "POST" && r.target == kBeat) out.push_back(r);
    }
    return out;
  };
  ASSERT_TRUE(testing_support::eventually([&] { return beats().size() >= 1; }));
  // With a 300 second interval, a second heartbeat in this time could only come from a second task
  // left over from the concurrent sign-ins.
  EXPECT_FALSE(testing_support::eventually([&] { return beats().size() >= 2; }, 300ms));
  auto beat = beats().at(0);
  // Which of the four sign-ins the heartbeat speaks for is not fixed, so only the common start of
  // the token is checked.
  EXPECT_TRUE(beat.header("Authorization")->starts_with("Bearer tok-"));
  EXPECT_TRUE(beat.body.starts_with(R"({"client_version":"1.2.3","platform":"linux","arch":"amd64",)")) << beat.body;

  // Signed out, the task is gone: the next sign-in starts a fresh one that beats at once.
  EXPECT_EQ(d.call("auth.clear"), R"({"result":{}})");
  d.sign_in("tok-new", "u1");
  // The old task's next beat would be minutes away, so a second one arriving now, with the new
  // token, shows that signing in again started a fresh task.
  ASSERT_TRUE(testing_support::eventually([&] { return beats().size() >= 2; }));
  EXPECT_EQ(beats().at(1).header("Authorization"), "Bearer tok-new");
  EXPECT_FALSE(testing_support::eventually([&] { return beats().size() >= 3; }, 300ms));
}

TEST(DevicesE2E, WebSocketPingsAloneKeepTheDeviceLink) {
  TempDir tmp;
  FakeServer server;
  server.on("GET", "/v1/ws", Reply::json(404, R"({"code":"NOT_FOUND"})"));  // no forward connection
  server.on("POST", kBeat, Reply::json(200, R"({"status":"ok","heartbeat_interval_seconds":300})"));
  server.on("POST", "/v1/devices", Reply::json(201, device_json("d-1")));
  server.on("POST", "/v1/sync/device-channels",
            Reply::json(200, R"({"interactive_url":")" + server.ws_url("/gw/interactive") + R"("})"));
  Desktop d(std::map<std::string, std::string>{{"ZV_DEVICE_MUX", "on"}});
  d.init(tmp / "data", server.base_url());
  d.sign_in("tok", "u1");
  // The forward connection was refused above, so the first WebSocket to arrive is the device link.
  auto link = server.next_ws(10s);
  ASSERT_TRUE(link) << d.process().stderr_text();
  auto hello = link->next(10s);
  ASSERT_TRUE(hello && hello->kind == testing_support::FakeWsPeer::Message::Text);
  // The link pings every 300 ms and ends after 900 ms without traffic. For three such bounds
  // the server answers each ping with a WebSocket ping alone, never with a frame of the link.
  link->send_text(R"({"conn_id":"c1","ping_ms":300})");
  // Three seconds covers three of the 900 ms bounds (2.7 s) with a little to spare, so a link that
  // ignored WebSocket pings would have ended well inside the loop.
  const auto until = std::chrono::steady_clock::now() + 3s;
  std::size_t pings = 0;
  while (std::chrono::steady_clock::now() < until) {
    auto m = link->next(2s);
    ASSERT_TRUE(m) << "the helper stopped pinging";
    ASSERT_NE(m->kind, testing_support::FakeWsPeer::Message::Closed) << m->close_code << " " << m->data;
    // After the text hello, the link's own pings arrive as binary frames, so each binary frame is
    // answered and counted as one.
    if (m->kind == testing_support::FakeWsPeer::Message::Binary) {
      link->ping();
      ++pings;
    }
  }
  // At one ping per 300 ms about ten fit into three seconds; asking for six leaves room for a slow
  // machine.
  EXPECT_GE(pings, 6u);
  // A link that had been dropped and opened again would show up here as another connection.
  EXPECT_FALSE(server.next_ws(1ms)) << "a second link";
}

TEST(DevicesE2E, InterimAnswersAndACutPostThroughThePool) {
  TempDir tmp;
  FakeServer server;
  server.on("POST", kBeat, Reply::json(200, R"({"status":"ok","heartbeat_interval_seconds":300})"));
  const std::vector<std::string> ids = {"d-1", "d-2", "d-3"};
  for (const std::string& id : ids) {
    Reply r = Reply::json(200, R"({"devices":[)" + device_json(id) + "]}");
    // An interim answer comes before the real one on the same connection and must be skipped.
    // Taken for the final answer, it would leave the 200 to be read as the reply to a later
    // request, which is why each listing has its own id to look for.
    r.interim = "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n";
    server.push("GET", "/v1/devices", std::move(r));
  }
  // Cut once the registration has been read: the server may already have acted on it.
  server.push("POST", "/v1/devices", Reply::raw_bytes(""));
  // Stands behind the cut reply: a silent second post would succeed and return d-twice. The test
  // wants the network error and a count of one instead, because repeating a post that the server
  // may have carried out could register twice.
  server.on("POST", "/v1/devices", Reply::json(201, device_json("d-twice")));
  Desktop d;
  d.init(tmp / "data", server.base_url());
  d.sign_in("tok", "u1");
  for (const std::string& id : ids) {
    std::string listed = d.call("devices.list");
    EXPECT_NE(listed.find(R"("deviceId":")" + id + "\""), std::string::npos) << listed;
  }
  std::string registered = d.call("devices.register");
  EXPECT_TRUE(registered.starts_with(R"({"error":{"code":"NETWORK","message":"network: )")) << registered;
  EXPECT_EQ(count(server, "POST", "/v1/devices"), 1u);
}

// A server that drops each connection shortly after answering on it, as servers with a short
// keep-alive time do: every registration still reaches it once and gets its answer.
TEST(DevicesE2E, RegistrationsReachAServerThatClosesIdleConnections) {
  TempDir tmp;
  FakeServer server;
  server.close_idle_after(300ms);
  server.on("POST", kBeat, Reply::json(200, R"({"status":"ok","heartbeat_interval_seconds":300})"));
  // A different id for each round shows that every call got its own answer and not a stored one.
  for (const char* id : {"d-1", "d-2", "d-3"}) server.push("POST", "/v1/devices", Reply::json(201, device_json(id)));
  Desktop d;
  d.init(tmp / "data", server.base_url());
  d.sign_in("tok", "u1");
  for (const char* id : {"d-1", "d-2", "d-3"}) {
    // The gap is the scenario: each registration comes after the server has closed the last
    // connection it answered on.
    if (std::string(id) != "d-1") std::this_thread::sleep_for(1s);
    // Only a forced registration posts each time; a plain one would return the stored id after the
    // first round and never touch the closed connection.
    EXPECT_EQ(d.call("devices.register", R"({"refresh":true})"), R"({"result":{"device_id":")" + std::string(id) + "\"}}");
  }
  // Exactly three: no registration was lost on a closed connection, and none was sent twice to get
  // around it.
  EXPECT_EQ(count(server, "POST", "/v1/devices"), 3u);
}

// Makes the helper trust the test authority and log at trace level, so that a search of its log
// covers as much as possible. With an empty argument HTTPS_PROXY is not set at all.
std::map<std::string, std::string> tls_env(const std::string& https_proxy = "") {
  std::map<std::string, std::string> env{{"SSL_CERT_FILE", TestPki::shared().ca_file().string()},
                                         {"TANDREL_LOG", "trace"}};
  if (!https_proxy.empty()) env["HTTPS_PROXY"] = https_proxy;
  return env;
}

TEST(DevicesE2E, HttpsBaseDirectAndThroughEachKindOfProxy) {
  TempDir tmp;
  const auto& pki = TestPki::shared();
  FakeServer server(pki.loopback());
  server.on("POST", kBeat, Reply::json(200, R"({"status":"ok","heartbeat_interval_seconds":300})"));
  server.on("GET", "/v1/devices", Reply::json(200, R"({"devices":[]})"));
  // Each proxy tunnels here whatever host it is asked for, so the name zv.test used below never
  // has to resolve.
  const testing_support::Endpoint to_server{"127.0.0.1", server.port()};
  testing_support::FakeConnectProxy::Options plain_options;
  plain_options.tunnel_to = to_server;
  testing_support::FakeConnectProxy connect(plain_options);
  // The same tunnel, but the proxy itself is reached over TLS, so the server's TLS runs inside the
  // proxy's.
  testing_support::FakeConnectProxy::Options tls_options = plain_options;
  tls_options.tls = pki.loopback();
  testing_support::FakeConnectProxy tls_proxy(tls_options);
  testing_support::FakeSocks5Proxy::Options socks_options;
  socks_options.tunnel_to = to_server;
  testing_support::FakeSocks5Proxy socks(socks_options);
  // A name, not a loopback address, so that the proxy rules apply.
  const std::string named = "https://zv.test:" + std::to_string(server.port());
  const std::string secret = "s3cret-pw";

  struct Case {
    std::string name;
    std::string base;
    std::string proxy;
  };
  const std::vector<Case> cases = {
      {"direct", server.base_url(), ""},
      {"connect", named, connect.url()},
      {"https proxy", named, "https://al:" + secret + "@127.0.0.1:" + std::to_string(tls_proxy.port())},
      {"socks5", named, socks.url("socks5h")},
  };
  for (const Case& c : cases) {
    Desktop d(tls_env(c.proxy));
    // Each case gets a data directory of its own, so no sign-in or stored record carries over to
    // the next.
    d.init(tmp / c.name, c.base);
    d.sign_in("tok", "u1");
    EXPECT_EQ(d.call("devices.list"), R"({"result":{"devices":[]}})") << c.name;
    d.process().close_stdin();
    EXPECT_EQ(d.process().wait(), 0);
    // Read after the helper has exited, so the log is complete when it is searched for the proxy
    // password.
    std::string log = d.process().stderr_text();
    EXPECT_EQ(log.find(secret), std::string::npos) << c.name << ": " << log;
  }
  // Shows that the credentials case really went through the TLS proxy and sent them; otherwise a
  // password missing from the log would prove nothing.
  ASSERT_FALSE(tls_proxy.heads().empty());
  EXPECT_NE(tls_proxy.heads()[0].find("Proxy-Authorization: Basic "), std::string::npos);
}

TEST(DevicesE2E, CertificatesThatFailAnswerNetworkTlsAndReachNothing) {
  TempDir tmp;
  const auto& pki = TestPki::shared();
  FakeServer wrong_name(pki.wrong_name());
  FakeServer untrusted(pki.untrusted());
  // Its certificate is valid, so in the proxy case the proxy's own certificate is the only thing
  // that can fail.
  FakeServer good(pki.loopback());
  testing_support::FakeConnectProxy::Options bad_options;
  bad_options.tls = pki.untrusted();
  bad_options.tunnel_to = testing_support::Endpoint{"127.0.0.1", good.port()};
  testing_support::FakeConnectProxy bad_proxy(bad_options);

  struct Case {
    std::string name;
    // A reference, so the servers declared above must outlive the list of cases.
    const FakeServer& server;
    std::string base;
    std::string proxy;
  };
  const std::vector<Case> cases = {
      {"wrong name", wrong_name, wrong_name.base_url(), ""},
      {"untrusted", untrusted, untrusted.base_url(), ""},
      {"proxy certificate", good, "https://zv.test:" + std::to_string(good.port()), bad_proxy.url()},
  };
  for (const Case& c : cases) {
    Desktop d(tls_env(c.proxy));
    d.init(tmp / c.name, c.base);
    d.sign_in("tok", "u1");
    EXPECT_EQ(d.call("devices.list"), R"({"error":{"code":"NETWORK","message":"network: tls"}})") << c.name;
    // Heartbeats would be recorded too, so an empty list means that no request of any kind, and no
    // token, got past the failed handshake.
    EXPECT_TRUE(c.server.requests().empty()) << c.name;
  }
  // Not even the CONNECT request may be sent to a proxy whose certificate is not accepted.
  EXPECT_TRUE(bad_proxy.heads().empty());
}

}  // namespace
