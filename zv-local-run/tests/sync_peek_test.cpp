// Peeking at a folder's pending cloud changes over the file channel, with the fake server's
// WebSocket as the runner, and the freshness of the cached outcome.

#include <gtest/gtest.h>

#include "fake_server.h"
#include "json/parse.h"
#include "rt/runtime.h"
#include "sync_live/peek.h"
#include "test_remote.h"

namespace {

using namespace std::chrono_literals;
using sync_peek::Count;
using sync_peek::Unknown;

// Fixture in which the test thread plays the runner while the peek runs on `rt_`. `server_` must
// stay declared before `remote_`, whose address is built from `server_.base_url()`.
class Peek : public ::testing::Test {
 protected:
  Peek() : rt_(2, 1) { rt_.start(); }
  // Starts a peek, answers its ticket and hello with `frames`, and gives its result.
  std::expected<sync_peek::PeekOutcome, sync_engine::SyncError> peek(const std::vector<std::string>& frames,
                                                                     bool close_after = false) {
    // Spawned rather than blocked on, because this thread has to answer as the peer; waiting for
    // the result here would leave no one to send the frames.
    auto running = rt::spawn_future(sync_peek::peek_inner(remote_, "dev_1", "sf1", "42"));
    auto peer = server_.next_ws();
    EXPECT_TRUE(peer);
    auto ticket = peer->next();
    EXPECT_EQ(ticket->data, R"({"ticket":"tk"})");
    hello_ = peer->next()->data;
    for (const auto& f : frames) peer->send_text(f);
    if (close_after) peer->close(1000);
    // Collects what the peek sends after its hello, until it closes or stays silent for 200 ms, so
    // a reply that never comes costs a short wait and not a hang.
    while (auto m = peer->next(200ms)) {
      if (m->kind == testing_support::FakeWsPeer::Message::Closed) break;
      replies_.push_back(m->data);
    }
    return running.get();
  }

  testing_support::FakeServer server_;
  rt::Runtime rt_;
  testing_support::TestRemote remote_{server_.base_url() + "/ch"};
  std::string hello_;
  // Grows from call to call, as `peek` never clears it, while `hello_` is overwritten; compare it
  // before a second peek in the same test.
  std::vector<std::string> replies_;
};

TEST_F(Peek, SummaryAfterTheWelcome) {
  // The summary with 9 changes arrives before the welcome and must be ignored. The session entry
  // without a `session_id` is dropped, and the total of 3 is the summary's own field, not a sum
  // over sessions.
  auto r = peek({R"({"type":"summary","changes":9})", R"({"type":"ping"})",
                 R"({"type":"welcome","capabilities":["x","peek"]})",
                 R"({"type":"summary","changes":3,"deletes":1,"bytes":2048,)"
                 R"("by_session":[{"changes":2},{"session_id":"ses_a","changes":4}]})"});
  ASSERT_TRUE(r) << r.error().reason();
  EXPECT_EQ(std::get<Count>(*r), (Count{3, 1, 2048, std::vector<std::pair<std::string, std::uint64_t>>{{"ses_a", 4}}}));
  auto hello = json::parse(hello_).value();
  EXPECT_EQ(hello.find("cursor")->as_string(), "42");
  EXPECT_TRUE(hello_.ends_with(R"(,"peek":true})")) << hello_;
  EXPECT_EQ(replies_, (std::vector<std::string>{R"({"type":"pong"})"}));
  EXPECT_EQ(server_.requests().back().header("Authorization"), "Bearer tok");

  // Odd numbers do not fail the peek: -1 and 2.5 are read as 0, as is the missing `deletes`, and a
  // missing `by_session` gives no list rather than an empty one.
  r = peek({R"({"type":"welcome","capabilities":["peek"]})", R"({"type":"summary","changes":-1,"bytes":2.5})"});
  EXPECT_EQ(std::get<Count>(*r), (Count{0, 0, 0, std::nullopt}));
}

TEST_F(Peek, UnknownOutcomesAndFailures) {
  const std::string welcome = R"({"type":"welcome","capabilities":["peek"]})";
  struct Case {
    std::vector<std::string> frames;
    std::variant<sync_peek::PeekOutcome, std::string> want;  // an outcome or the failure reason
  };
  // `Unknown` is a successful result, for a runner that cannot peek or a cursor that has expired.
  // Other error codes fail the call and end up in its reason, with `unknown` where the frame has
  // no code.
  const Case cases[] = {
      {{R"({"type":"welcome"})"}, sync_peek::PeekOutcome(Unknown{"unsupported"})},
      {{R"({"type":"welcome","capabilities":[]})"}, sync_peek::PeekOutcome(Unknown{"unsupported"})},
      {{welcome, R"({"type":"error","code":"peek_unsupported"})"}, sync_peek::PeekOutcome(Unknown{"unsupported"})},
      {{welcome, R"({"type":"error","code":"cursor_expired"})"}, sync_peek::PeekOutcome(Unknown{"cursor_expired"})},
      {{welcome, R"({"type":"error","code":"busy"})"}, std::string("open_channel:peek:busy")},
      {{welcome, R"({"type":"error"})"}, std::string("open_channel:peek:unknown")},
  };
  for (const Case& c : cases) {
    auto r = peek(c.frames);
    if (const auto* want = std::get_if<sync_peek::PeekOutcome>(&c.want)) {
      ASSERT_TRUE(r) << c.frames.back();
      EXPECT_EQ(*r, *want) << c.frames.back();
    } else {
      ASSERT_FALSE(r) << c.frames.back();
      EXPECT_EQ(r.error().reason(), std::get<std::string>(c.want));
    }
  }
  auto closed = peek({welcome}, true);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().reason(), "open_channel:closed");

  // A line break cannot stand in a header value, so this login counts as signed out. No peer is
  // played here: the call has to end by itself.
  remote_.auth = "Bearer a\nb";
  auto bad = rt::block_on(sync_peek::peek_inner(remote_, "dev_1", "sf1", "42"));
  EXPECT_EQ(bad.error().reason(), "open_channel:SIGNED_OUT");
  testing_support::TestRemote nowhere("ftp://x");
  EXPECT_EQ(rt::block_on(sync_peek::peek_inner(nowhere, "dev_1", "sf1", "42")).error().reason(), "open_channel:bad_url");
}

TEST(PeekCache, FreshForFiveMinutes) {
  sync_peek::PeekCache cache;
  // Stored at 1,000, the outcome is fresh at an age of 299,999 and stale at exactly 300,000.
  // Clearing `g`, which was never stored, must do no harm before `f` is cleared.
  cache.put("f", Unknown{"no_cursor"}, 1'000);
  EXPECT_TRUE(cache.fresh("f", 1'000 + 299'999));
  EXPECT_FALSE(cache.fresh("f", 1'000 + 300'000));
  cache.clear("g");
  cache.clear("f");
  EXPECT_FALSE(cache.fresh("f", 1'000));
}

}  // namespace
