// The heartbeat task against the loopback fake server, its waits driven by a manual clock: the
// body, the server's interval held between 10 and 300 s, the 404 and failure back-off with its
// thinned logging, the revoked answers, one task however often it is started, and stopping.

#include <thread>

#include "devices/heartbeat.h"
#include "devices_test_support.h"
#include "log_capture.h"
#include "platform/os_info.h"

namespace {

using namespace devices_test;
using namespace std::chrono_literals;

constexpr const char* kBeat = "/machine/v1/heartbeat";

// Fixture in which the heartbeat sleeps on a manual clock, so minutes of waiting pass without real
// time. A test queues the server's answers, starts the task and then steps the clock from one beat
// to the next.
class HeartbeatTest : public DevicesFixture {
 protected:
  HeartbeatTest() { hb_ = devices::Heartbeat::create(zv_, devices_, "linux", "1.2.3", clock_); }
  // This body runs before any member or the base fixture is destroyed, so the task is told to stop
  // while the server and clock it uses still exist.
  ~HeartbeatTest() override { hb_->stop(); }

  // Counts exact matches of the whole target, so a request with a query string would not count for
  // the bare path. Each comparison adds 0 or 1.
  std::size_t count(const char* method, const char* path) {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.method == method && r.target == path;
    return n;
  }
  std::size_t beats() { return count("POST", kBeat); }
  // Queued answers are used up in order, one per beat, so a test must queue them before the beat
  // that needs them.
  void answer(unsigned status, std::string body) { server_.push("POST", kBeat, Reply::json(status, std::move(body))); }

  // The task has sent its beat and sleeps; it sends the next one exactly `delay` later.
  void expect_next_after(std::chrono::seconds delay) {
    // The clock may only move once the task sleeps. Advanced earlier, the task would start its
    // wait from the later time and the delay measured here would be wrong.
    ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; })) << "the task is not waiting";
    std::size_t sent = beats();
    // Stopping one second short gives the delay a lower bound: for 10 s the task must still sleep
    // at 9 s and send at 10 s. A failed ASSERT here leaves only this helper, not the calling test.
    clock_->advance(delay - 1s);
    ASSERT_EQ(clock_->sleepers(), 1u) << "woke before " << delay.count() << " s";
    ASSERT_EQ(beats(), sent);
    clock_->advance(1s);
    ASSERT_TRUE(eventually([&] { return beats() == sent + 1; })) << "no beat after " << delay.count() << " s";
  }

  // Declared before the heartbeat and set by its initialiser, so it exists when the constructor
  // body passes it on. StopEndsTheTaskAsleepOrMidRequest also reads its owner count.
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  std::shared_ptr<devices::Heartbeat> hb_;
};

TEST_F(HeartbeatTest, BodyAndTheServersIntervalHeldBetween10And300) {
  // Whole numbers from zero up are clamped: 0 and 5 become 10, 1000 becomes 300. A negative,
  // fractional, quoted or missing interval is ignored and gives the default of 30 s.
  const std::pair<const char*, std::chrono::seconds> cases[] = {
      {R"({"status":"ok","heartbeat_interval_seconds":5})", 10s},
      {R"({"status":"ok","heartbeat_interval_seconds":1000})", 300s},
      {R"({"status":"ok","heartbeat_interval_seconds":-1})", 30s},
      {R"({"status":"ok","heartbeat_interval_seconds":2.5})", 30s},
      {R"({"status":"ok","heartbeat_interval_seconds":"60"})", 30s},
      {R"({"status":"ok"})", 30s},
      {R"({"status":"ok","heartbeat_interval_seconds":0})", 10s},
      {R"({"status":"ok","heartbeat_interval_seconds":60})", 60s},
  };
  for (const auto& [body, delay] : cases) answer(200, body);
  hb_->start();
  ASSERT_TRUE(server_.wait_requests(1));  // the first beat goes at once
  // The answer to one beat sets the wait before the next, so eight cases take nine beats.
  for (const auto& [body, delay] : cases) {
    SCOPED_TRACE(body);
    expect_next_after(delay);
  }

  std::string os;
  // The two OS fields are expected only when the host can report them, which keeps the exact body
  // comparison below valid on either kind of host.
  if (auto info = platform::os_info()) os = R"(,"os_name":")" + info->name + R"(","os_version":")" + info->version + "\"";
  const auto first = server_.requests().at(0);
  EXPECT_EQ(first.body, R"({"client_version":"1.2.3","platform":"linux","arch":"amd64","capabilities":["exec","sync","project_extra_dirs","exec_dispatch"])" +
                            os + "}");
  EXPECT_EQ(first.header("Authorization"), "Bearer tok-u1");
}

TEST_F(HeartbeatTest, NotFoundRetriesSoonSixTimesThenBacksOff) {
  // The first six 404s each wait 5 s and the seventh 30 s. The success then sets 60 s and resets
  // the count, so the last 404 waits 5 s again.
  for (int i = 0; i < 7; ++i) answer(404, R"({"code":"NOT_FOUND"})");
  answer(200, R"({"status":"ok","heartbeat_interval_seconds":60})");
  answer(404, R"({"code":"NOT_FOUND"})");
  hb_->start();
  ASSERT_TRUE(server_.wait_requests(1));
  for (auto d : {5s, 5s, 5s, 5s, 5s, 5s, 30s, 60s, 5s}) expect_next_after(d);
}

TEST_F(HeartbeatTest, FailureLogsAreThinnedAndTheRecoveryCountsThem) {
  testing_support::LogCapture logs("info");
  for (int i = 0; i < 45; ++i) answer(500, R"({"code":"BOOM","message":")" + std::string(300, 'x') + "\"}");
  answer(200, R"({"status":"ok"})");
  answer(200, R"({"status":"ok"})");
  hb_->start();
  ASSERT_TRUE(server_.wait_requests(1));
  // Beat 1 takes the first failure, so after 45 waits beat 46 has been sent and takes the first
  // success.
  for (int i = 0; i < 45; ++i) expect_next_after(30s);
  expect_next_after(30s);  // a success after a success says nothing
  // Sleeping again means the answer to beat 47 has been handled, so its log lines, if any, are in
  // before the counts below.
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));

  // Failures 1, 20 and 40 are logged; the other 42 of the run are silent. The 300-character
  // message stays out of the logged code.
  EXPECT_EQ(logs.count("desktop heartbeat failed"), 3u) << logs.text();
  for (const char* n : {"fails=1", "fails=20", "fails=40"}) {
    EXPECT_EQ(logs.count(std::string("desktop heartbeat failed code=\"500 BOOM\" ") + n), 1u) << n << logs.text();
  }
  EXPECT_EQ(logs.count("desktop heartbeat ok"), 1u);
  EXPECT_EQ(logs.count("desktop heartbeat ok status=ok after_failures=45"), 1u) << logs.text();
}

TEST_F(HeartbeatTest, RevokedReRegistersOnceAndStopsOnTheSecondInARow) {
  testing_support::LogCapture logs("info");
  put("sync_device:u1", "d-old");
  server_.on("POST", "/v1/devices", Reply::json(200, device_answer("d-new")));
  // Each single revoked answer registers again and retries after 5 s. The ok between them keeps
  // the third answer from being a second in a row; the fourth is one, and ends the task without
  // registering.
  answer(200, R"({"status":"revoked"})");
  answer(200, R"({"status":"ok","heartbeat_interval_seconds":10})");  // clears the mark
  answer(200, R"({"status":"revoked"})");
  answer(200, R"({"status":"revoked"})");
  hb_->start();
  ASSERT_TRUE(server_.wait_requests(1));
  expect_next_after(5s);
  expect_next_after(10s);
  expect_next_after(5s);
  ASSERT_TRUE(eventually([&] { return !hb_->running(); }));
  EXPECT_EQ(count("POST", "/v1/devices"), 2u);
  EXPECT_EQ(logs.count("machine revoked; re-registered this computer, heartbeat continues"), 2u);
  EXPECT_EQ(logs.count("machine revoked; heartbeat stopped"), 1u);
  EXPECT_EQ(stored("sync_device:u1"), "d-new");
  // Only one change is reported for two registrations, because the second returns d-new, which is
  // already stored.
  EXPECT_EQ(changes(), std::vector<std::string>{R"({"device_id":"d-new","previous_device_id":"d-old","reason":"switched"})"});

  // A heartbeat that stopped itself runs again at the next start, at once.
  answer(200, R"({"status":"ok"})");
  std::size_t sent = beats();
  hb_->start();
  ASSERT_TRUE(eventually([&] { return beats() == sent + 1; }));
  EXPECT_TRUE(hb_->running());
}

TEST_F(HeartbeatTest, FailedReRegistrationStops) {
  testing_support::LogCapture logs("info");
  server_.on("POST", "/v1/devices", Reply::json(403, R"({"code":"FORBIDDEN"})"));
  answer(200, R"({"status":"revoked"})");
  hb_->start();
  ASSERT_TRUE(eventually([&] { return !hb_->running(); }));
  EXPECT_EQ(logs.count("machine revoked and re-register failed; heartbeat stopped code=FORBIDDEN"), 1u) << logs.text();
  // The refusal ends the task straight away instead of leaving it asleep for another try.
  EXPECT_EQ(clock_->sleepers(), 0u);
}

TEST_F(HeartbeatTest, ConcurrentStartsRunOneTask) {
  server_.on("POST", kBeat, Reply::json(200, R"({"status":"ok"})"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { hb_->start(); });
  for (auto& t : threads) t.join();
  hb_->start();
  ASSERT_TRUE(server_.wait_requests(1));
  // This wait is in real time, since the manual clock stands still. A second task would send its
  // first beat at once and show up here.
  EXPECT_FALSE(server_.wait_requests(2, 200ms));
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
  expect_next_after(30s);
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
  EXPECT_EQ(beats(), 2u);
}

TEST_F(HeartbeatTest, StopEndsTheTaskAsleepOrMidRequest) {
  testing_support::LogCapture logs("info");
  // The task holds the clock while it runs; an abandoned request holds only the server client.
  const long idle = clock_.use_count();

  // Asleep: the wait ends and no beat follows.
  answer(200, R"({"status":"ok"})");
  hb_->start();
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
  hb_->stop();
  EXPECT_FALSE(hb_->running());
  ASSERT_TRUE(eventually([&] { return clock_.use_count() == idle; })) << "the task still runs";
  // 300 s is the longest interval the task accepts, so a wait left behind would come due here and
  // send a second beat.
  clock_->advance(300s);
  EXPECT_EQ(beats(), 1u);

  // Mid-request: the request is abandoned, nothing is logged of it.
  server_.on("POST", kBeat, Reply::never());
  logs.clear();
  hb_->start();
  // The count includes the beat of the first half, so two means the new request has reached the
  // server and is hanging.
  ASSERT_TRUE(server_.wait_requests(2));
  hb_->stop();
  ASSERT_TRUE(eventually([&] { return clock_.use_count() == idle; })) << "the task still waits for the answer";
  EXPECT_EQ(logs.count("desktop heartbeat"), 0u) << logs.text();
}

TEST(HeartbeatErrorText, ShortTextsForTheLog) {
  using zorvick::ZvError;
  EXPECT_EQ(heartbeat::error_text(ZvError::not_signed_in()), "SIGNED_OUT");
  EXPECT_EQ(heartbeat::error_text(ZvError::refused(404, "NOT_FOUND", std::nullopt)), "404 NOT_FOUND");
  // A refusal's code is kept whole, even at 200 characters; the network text below is cut.
  EXPECT_EQ(heartbeat::error_text(ZvError::refused(409, std::string(200, 'C'), std::nullopt)),
            "409 " + std::string(200, 'C'));
  std::string wide;
  // Two bytes per character, so a cut by bytes would give another size. The limit is 80
  // characters: 9 for the prefix and 71 of these, 151 bytes in all.
  for (int i = 0; i < 100; ++i) wide += "\xc3\xa9";
  std::string cut = heartbeat::error_text(ZvError::network(wide));  // "network: " + 71 of them
  EXPECT_EQ(cut.size(), 9u + 71u * 2u);
  EXPECT_TRUE(cut.starts_with("network: \xc3\xa9"));
}

}  // namespace
