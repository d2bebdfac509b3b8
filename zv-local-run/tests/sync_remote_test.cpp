// The sync folder's server calls against the fake server: the ticket read from the channel
// answer, refusal codes, the cursor report's fallbacks and its paused flag.

#include <gtest/gtest.h>

#include "fake_server.h"
#include "rt/runtime.h"
#include "store/store.h"
#include "sync_engine/filter_rules_version.h"
#include "sync_live/sync_remote.h"
#include "zorvick/client.h"

namespace {

using testing_support::Reply;
using sync_skipped::SkippedPath;

// Each test gets its own fake server, started runtime and manual clock. Replies are queued on
// server_ per method and path before the call that consumes them, and the requests it logged are
// read back afterwards to check what was sent.
class SyncRemoteTest : public ::testing::Test {
 protected:
  SyncRemoteTest() : rt_(2, 1) { rt_.start(); }

  // Every call builds a fresh in-memory store, so two remotes in one test don't share a sign-in;
  // only the clock is common to them. The folder id holds a space on purpose: it must appear as
  // %20 in the request path but unchanged in JSON bodies.
  std::shared_ptr<handoff::ZvSyncRemote> remote(std::string base, bool signed_in = true) {
    auto shared = std::make_shared<store::SharedStore>(std::move(*store::Store::memory()));
    auto z = std::make_shared<zorvick::Zorvick>(zorvick::Config::create(base, std::nullopt), shared, clock_);
    if (signed_in) {
      // The expiry lies 3,600,000 ms ahead of the manual clock, which no test here moves, so the
      // token stays valid for the whole test.
      std::uint64_t far = static_cast<std::uint64_t>(clock_->now_ms()) + 3'600'000;
      EXPECT_TRUE(rt::block_on(z->set_credentials("tok", far, std::string("u7"))));
    }
    return std::make_shared<handoff::ZvSyncRemote>("sf 1", z);
  }
  // A base address nothing listens on.
  std::string dead_base() {
    // The address is copied into the return value before the local server is destroyed, so the
    // caller gets a well-formed URL whose listener has gone.
    testing_support::FakeServer gone;
    return gone.base_url();
  }

  testing_support::FakeServer server_;
  rt::Runtime rt_;
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
};

constexpr const char* kChannel = "/v1/sync/folders/sf%201/channel";
constexpr const char* kFolder = "/v1/sync/folders/sf%201";

TEST_F(SyncRemoteTest, ReadsTheChannelTicket) {
  auto r = remote(server_.base_url());
  // The answer mixes types in user_excludes: 3 and null are dropped and the strings keep their
  // order. It carries no filter_rules_version, so the version must be worked out from the list
  // that remains. The channel_url is a bare path and comes back with the server's base in front.
  server_.push("POST", kChannel,
               Reply::json(200, R"({"channel_url":"/ws/sync","ticket":"t1","user_excludes":["a",3,null,"b"],)"
                                R"("filter_rules_preferred":3,"initial_upload":true})"));
  auto t = rt::block_on(r->open_channel());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->channel_url, server_.base_url() + "/ws/sync");
  EXPECT_EQ(t->ticket, "t1");
  EXPECT_EQ(t->user_excludes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t->filter_rules_version, sync_engine::filter_rules_version(t->user_excludes));
  EXPECT_EQ(t->filter_rules_preferred, 3u);
  EXPECT_TRUE(t->initial_upload);

  auto req = server_.requests().back();
  EXPECT_EQ(req.body, R"({"sync_folder_id":"sf 1"})");
  auto key = req.header("Idempotency-Key");
  ASSERT_TRUE(key);
  // A UUID in text form is 36 characters, grouped 8-4-4-4-12 with hyphens, so index 14 (8+1+4+1)
  // is the first digit of the third group, the version: 4 for a random one.
  EXPECT_EQ(key->size(), 36u);
  EXPECT_EQ((*key)[14], '4');

  struct Case {
    const char* body;
    const char* url;
    const char* version;
    std::optional<std::uint32_t> preferred;
    bool initial;
  };
  // Optional fields of the wrong type or range fall back instead of failing the call. 4294967296
  // is one above the largest 32-bit unsigned value, and -1, 3.5 and "3" are no better, so each
  // leaves preferred empty; "true" and 1 do not count as the boolean true. A version sent by the
  // server, "7", is taken as it is, while without one and without excludes the result is "2". URLs
  // that are absolute, empty or a plain word stay as sent.
  const Case cases[] = {
      {R"({"channel_url":"wss://h/x","ticket":"t","filter_rules_preferred":4294967296,"initial_upload":"true"})",
       "wss://h/x", "2", std::nullopt, false},
      {R"({"channel_url":"","ticket":"t","filter_rules_preferred":-1,"initial_upload":1})", "", "2", std::nullopt,
       false},
      {R"({"channel_url":"u","ticket":"t","filter_rules_version":"7","filter_rules_preferred":3.5})", "u", "7",
       std::nullopt, false},
      {R"({"channel_url":"u","ticket":"t","filter_rules_preferred":"3"})", "u", "2", std::nullopt, false},
  };
  for (const Case& c : cases) {
    server_.push("POST", kChannel, Reply::json(200, c.body));
    auto got = rt::block_on(r->open_channel());
    ASSERT_TRUE(got) << c.body;
    EXPECT_EQ(got->channel_url, c.url) << c.body;
    EXPECT_EQ(got->filter_rules_version, c.version) << c.body;
    EXPECT_EQ(got->filter_rules_preferred, c.preferred) << c.body;
    EXPECT_EQ(got->initial_upload, c.initial) << c.body;
  }
  // Two successive calls must carry different keys, or a server that honours them could answer the
  // second with the first one's result.
  auto reqs = server_.requests();
  EXPECT_NE(reqs[reqs.size() - 1].header("Idempotency-Key"), reqs[reqs.size() - 2].header("Idempotency-Key"));
}

TEST_F(SyncRemoteTest, ChannelFailuresAsCodes) {
  auto r = remote(server_.base_url());
  struct Case {
    unsigned status;
    const char* body;
    const char* text;
  };
  // A 200 without a ticket, or with a channel_url that is not a string, is a decode failure. For
  // refusals, the code is found at the top level or under "error". The reason project_not_on_cloud
  // replaces CONFLICT altogether, whereas ENV_NOT_READY keeps its code and appends the reason
  // after a colon. An empty body leaves UNKNOWN.
  const Case cases[] = {
      {200, R"({"channel_url":"/x"})", "DECODE"},
      {200, R"({"channel_url":5,"ticket":"t"})", "DECODE"},
      {409, R"({"code":"CONFLICT","details":{"reason":"project_not_on_cloud"}})", "PROJECT_NOT_ON_CLOUD"},
      {409, R"({"error":{"code":"CONFLICT","details":{"reason":"project_not_on_cloud"}}})", "PROJECT_NOT_ON_CLOUD"},
      {409, R"({"code":"CONFLICT","details":{}})", "CONFLICT"},
      {425, R"({"code":"ENV_NOT_READY","details":{"reason":"attaching"}})", "ENV_NOT_READY:attaching"},
      {500, "", "UNKNOWN"},
  };
  for (const Case& c : cases) {
    server_.push("POST", kChannel, Reply::json(c.status, c.body));
    auto got = rt::block_on(r->open_channel());
    ASSERT_FALSE(got) << c.body;
    // reason() puts the name of the call before the text; the two checks after the loop read the
    // bare text field, hence no prefix there.
    EXPECT_EQ(got.error().reason(), std::string("open_channel:") + c.text) << c.body;
  }
  EXPECT_EQ(rt::block_on(remote(dead_base())->open_channel()).error().text, "NETWORK");
  EXPECT_EQ(rt::block_on(remote(server_.base_url(), false)->open_channel()).error().text, "SIGNED_OUT");
}

TEST_F(SyncRemoteTest, ReportsAndTheirFailureTexts) {
  auto r = remote(server_.base_url());
  sync_engine::ConflictInfo info;
  info.path = "a.txt";
  info.copy_path = "a (conflict).txt";
  info.copy_side = "local";
  server_.push("POST", "/v1/sync/conflicts", Reply::json(201, ""));
  EXPECT_TRUE(rt::block_on(r->report_conflict(info)));
  // Only the start of the body is pinned, so fields after is_binary can change without breaking
  // this test.
  EXPECT_TRUE(server_.requests().back().body.starts_with(
      R"({"sync_folder_id":"sf 1","path":"a.txt","copy_path":"a (conflict).txt","copy_side":"local","is_binary":false)"));
  EXPECT_TRUE(server_.requests().back().header("Idempotency-Key"));

  // The same nested error body reads differently per call: the conflict report yields UNKNOWN,
  // while the folder PATCH below finds the code X. Both put the HTTP status in front.
  server_.push("POST", "/v1/sync/conflicts", Reply::json(409, R"({"error":{"code":"X"}})"));
  EXPECT_EQ(rt::block_on(r->report_conflict(info)).error().text, "409:UNKNOWN");
  server_.push("PATCH", kFolder, Reply::json(409, R"({"error":{"code":"X"}})"));
  EXPECT_EQ(rt::block_on(r->report_skipped({})).error().text, "409:X");
  EXPECT_EQ(server_.requests().back().body, R"({"sync_folder_id":"sf 1","skipped_paths":[]})");
  // The PATCH carries no idempotency key, unlike the two POST calls.
  EXPECT_FALSE(server_.requests().back().header("Idempotency-Key"));

  server_.push("PATCH", kFolder, Reply::json(200, ""));
  EXPECT_TRUE(rt::block_on(r->report_skipped({SkippedPath{"CON", sync_skipped::SkipReason::WindowsInvalidName}})));
  EXPECT_EQ(server_.requests().back().body,
            R"({"sync_folder_id":"sf 1","skipped_paths":[{"path":"CON","reason":"windows_invalid_name"}]})");

  // With no HTTP answer, the PATCH calls still put a status in front, which is then 0; the
  // conflict report gives the bare word.
  auto dead = remote(dead_base());
  EXPECT_EQ(rt::block_on(dead->report_conflict(info)).error().text, "NETWORK");
  EXPECT_EQ(rt::block_on(dead->report_skipped({})).error().text, "0:NETWORK");
  EXPECT_EQ(rt::block_on(dead->report_cursor("5", std::nullopt)).error().text, "0:NETWORK");

  EXPECT_EQ(rt::block_on(remote(server_.base_url(), false)->authorization()), std::nullopt);
  EXPECT_EQ(rt::block_on(r->authorization()), "Bearer tok");
}

TEST_F(SyncRemoteTest, CursorReportFallbacks) {
  auto r = remote(server_.base_url());
  // The server's log only grows within a test, so a size taken before a call marks where that
  // call's requests, retries included, begin.
  auto bodies_since = [&](std::size_t from) {
    std::vector<std::string> out;
    auto reqs = server_.requests();
    for (std::size_t i = from; i < reqs.size(); ++i) out.push_back(reqs[i].body);
    return out;
  };

  std::size_t from = server_.requests().size();
  // A 409 makes the report go out again without its status field, and the paused flag comes from
  // the answer to that second request.
  server_.push("PATCH", kFolder, Reply::json(409, R"({"code":"CONFLICT"})"));
  server_.push("PATCH", kFolder, Reply::json(200, R"({"status":"paused"})"));
  auto paused = rt::block_on(r->report_cursor("12", std::nullopt));
  // This checks that the call succeeded; the flag itself is the dereferenced value on the next
  // line.
  ASSERT_TRUE(paused);
  EXPECT_TRUE(*paused);
  EXPECT_EQ(bodies_since(from), (std::vector<std::string>{R"({"sync_folder_id":"sf 1","cursor":"12","status":"syncing"})",
                                                          R"({"sync_folder_id":"sf 1","cursor":"12"})"}));

  from = server_.requests().size();
  // Without skipped paths there is nothing to drop after a 400, so it is final after one request.
  server_.push("PATCH", kFolder, Reply::json(400, R"({"code":"BAD"})"));
  EXPECT_EQ(rt::block_on(r->report_cursor("12", std::nullopt)).error().text, "400:BAD");
  EXPECT_EQ(bodies_since(from).size(), 1u);

  from = server_.requests().size();
  server_.push("PATCH", kFolder, Reply::json(400, R"({"code":"BAD"})"));
  server_.push("PATCH", kFolder, Reply::json(200, "{}"));
  // An empty list differs from nullopt: it is sent as [], and so gives the 400 something to drop.
  // The retry keeps the status.
  EXPECT_TRUE(rt::block_on(r->report_cursor("12", std::vector<SkippedPath>{})));
  EXPECT_EQ(bodies_since(from),
            (std::vector<std::string>{R"({"sync_folder_id":"sf 1","cursor":"12","status":"syncing","skipped_paths":[]})",
                                      R"({"sync_folder_id":"sf 1","cursor":"12","status":"syncing"})"}));

  // 409 to both bodies with skipped paths, 400 to each: four requests, the last refusal stands.
  from = server_.requests().size();
  // By the two rules above, A drops the skipped paths, B drops the status and brings the paths
  // back, C drops the paths again, and D finds nothing left to drop.
  server_.push("PATCH", kFolder, Reply::json(400, R"({"code":"A"})"));
  server_.push("PATCH", kFolder, Reply::json(409, R"({"code":"B"})"));
  server_.push("PATCH", kFolder, Reply::json(400, R"({"code":"C"})"));
  server_.push("PATCH", kFolder, Reply::json(409, R"({"code":"D"})"));
  EXPECT_EQ(rt::block_on(r->report_cursor("12", std::vector<SkippedPath>{})).error().text, "409:D");
  EXPECT_EQ(bodies_since(from).size(), 4u);

  struct Case {
    const char* answer;
    bool paused;
  };
  // A paused status counts as paused unless its reason is the string "conflict"; a reason of
  // another type, such as 7, is ignored. An empty 200 body is still a success, with the flag
  // false.
  const Case cases[] = {
      {R"({"status":"paused","pause_reason":"conflict"})", false},
      {R"({"status":"paused"})", true},
      {R"({"status":"paused","pause_reason":7})", true},
      {R"({"status":"syncing"})", false},
      {"", false},
  };
  for (const Case& c : cases) {
    server_.push("PATCH", kFolder, Reply::json(200, c.answer));
    auto got = rt::block_on(r->report_cursor("1", std::nullopt));
    ASSERT_TRUE(got) << c.answer;
    EXPECT_EQ(*got, c.paused) << c.answer;
  }
}

}  // namespace
