// The file-request poller against the fake server: the poll body, the answers posted back, the
// waits after each kind of poll outcome, at most four answers at once, start and stop.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>

#include "eventually.h"
#include "fake_server.h"
#include "json/parse.h"
#include "json/write.h"
#include "local_exec/file_requests.h"
#include "log_capture.h"
#include "recording_clock.h"
#include "rt/runtime.h"
#include "store/store.h"
#include "temp_dir.h"
#include "zorvick/client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using local_exec::FileRequestEnv;
using local_exec::FileRequests;
using testing_support::eventually;
using testing_support::Reply;

// Drives the file-request loop through one fixture that joins a fake server, a recording clock and
// a temporary project folder. A test sets the server's poll replies, starts the loop, and lets
// pass() release its sleeps one by one; the loop sleeps 3 s before its first poll, so no poll
// arrives until then. What the loop did is read back from the requests the server recorded. The
// loop runs beside the test thread, so outcomes are awaited with eventually(), and the values that
// its callbacks read and tests change are atomics.
constexpr const char* kPoll = "/machine/v1/file-requests";
constexpr const char* kResults = "/machine/v1/file-results";

// Tests adjust env_ before the service is created from it. The callbacks in env_ capture this, so
// the loop has to end before the members they read are destroyed.
class FilePollTest : public ::testing::Test {
 protected:
  FilePollTest() : rt_(2, 8) {
    rt_.start();
    store_ = std::make_shared<store::SharedStore>(std::move(*store::Store::memory()));
    zorvick_ = std::make_shared<zorvick::Zorvick>(zorvick::Config::create(server_.base_url(), std::nullopt), store_);
    EXPECT_TRUE(rt::block_on(zorvick_->set_credentials("tok", zorvick::now_ms() + 3'600'000, std::string("u7"))));
    fs::create_directories(dir_ / "proj" / "src");
    std::ofstream(dir_ / "proj" / "a.txt") << "hello";
    env_.zorvick = zorvick_;
    env_.clock = clock_;
    env_.rand01 = [this] { return r_.load(); };
    env_.home = dir_ / "home";
    env_.current_device = [this]() -> boost::asio::awaitable<std::optional<std::string>> {
      co_return device_ ? std::optional<std::string>("d1") : std::nullopt;
    };
    env_.folders.project_workdir = [this](const std::string& p) -> std::optional<fs::path> {
      if (p == "p") return dir_ / "proj";
      return std::nullopt;
    };
    // Covers ids that project_workdir does not know: "p" resolves there, "synced" only here, and
    // an id unknown to both ends as no_local_folder.
    env_.synced_folder = [this](std::string p) -> boost::asio::awaitable<std::optional<fs::path>> {
      if (p == "synced") co_return dir_ / "proj" / "src";
      co_return std::nullopt;
    };
  }
  ~FilePollTest() override {
    // Runs before any member is destroyed, so the loop stops while the clock, server and folder
    // still exist. The pointer is null when a test has dropped the service itself.
    if (service_) service_->stop();
  }

  void start() {
    service_ = FileRequests::create(env_);
    service_->ensure();
  }
  // Keeps the order of server_.requests(), so index 0 is the earliest request to that path.
  std::vector<testing_support::RecordedRequest> posted(const char* path) const {
    std::vector<testing_support::RecordedRequest> out;
    for (auto& r : server_.requests()) {
      if (r.path() == path) out.push_back(r);
    }
    return out;
  }
  // Lets the loop's next sleep of `ms` pass once it asks for it.
  void pass(std::int64_t ms) {
    // seen_ is the index of the next sleep not yet accounted for. The wanted length may be found
    // later in the record, so the comparison below rejects a run in which another sleep came
    // first: with seen_ at 1 and sleeps of 3000, 2000 and 15000 ms, pass(15000) gets index 2 and
    // fails.
    auto at = clock_->wait_for_sleep(ms, seen_);
    ASSERT_TRUE(at) << "no sleep of " << ms << " ms after sleep #" << seen_;
    ASSERT_EQ(*at, seen_) << "another sleep came before the one of " << ms << " ms";
    seen_ = *at + 1;
    // The clock moves only once something is waiting on it, so that the step has a sleeper to
    // wake.
    ASSERT_TRUE(eventually([&] { return clock_->sleepers() > 0; }));
    clock_->advance(std::chrono::milliseconds(ms));
  }

  testing_support::FakeServer server_;
  testing_support::TempDir dir_;
  rt::Runtime rt_;
  std::shared_ptr<testing_support::RecordingClock> clock_ = std::make_shared<testing_support::RecordingClock>();
  std::shared_ptr<store::SharedStore> store_;
  std::shared_ptr<zorvick::Zorvick> zorvick_;
  FileRequestEnv env_;
  std::atomic<double> r_{0.5};
  std::atomic<bool> device_{true};
  std::shared_ptr<FileRequests> service_;
  std::size_t seen_ = 0;
};

TEST_F(FilePollTest, PollsAndPostsEachAnswer) {
  testing_support::LogCapture logs("info");
  // This queued reply serves the first poll. The standing reply then holds the second poll open,
  // which lets the poll count settle at 2.
  server_.push("POST", kPoll, Reply::json(200, R"({"requests":[)"
                                               R"({"request_id":"r1","op":"read","project_id":"p","path":"a.txt"},)"
                                               R"({"request_id":"r2","op":"list","project_id":"nowhere"},)"
                                               R"({"request_id":"r3","op":"list","project_id":"synced"}],"more":1})"));
  server_.on("POST", kPoll, Reply::never());
  server_.on("POST", kResults, Reply::json(200, "{}"));
  start();
  pass(3000);
  ASSERT_TRUE(eventually([&] { return posted(kResults).size() == 3; }));

  auto polls = posted(kPoll);
  ASSERT_GE(polls.size(), 1u);
  EXPECT_EQ(polls[0].body, R"({"wait_seconds":25,"helper_version":"0.1.0","file_ops":["list","read","commits","commit"]})");
  EXPECT_EQ(polls[0].header("Authorization"), "Bearer tok");

  // The answers may be posted in any order, so they are looked up by request id.
  std::map<std::string, std::string> by_id;
  for (auto& r : posted(kResults)) {
    auto v = json::parse(r.body);
    ASSERT_TRUE(v) << r.body;
    by_id[v->find("request_id")->as_string()] = r.body;
  }
  EXPECT_EQ(by_id["r1"], R"({"request_id":"r1","ok":true,"read":{"path":"a.txt","size":5,"mime":"text/plain; charset=utf-8","content_base64":"aGVsbG8=","truncated":false}})");
  EXPECT_EQ(by_id["r2"], R"({"request_id":"r2","ok":false,"error_code":"no_local_folder"})");
  // "synced" maps to proj/src, which is empty; a.txt lies one level up and must not be listed.
  EXPECT_EQ(by_id["r3"], R"({"request_id":"r3","ok":true,"list":{"path":"","entries":[]}})");
  // A non-empty answer is followed by the next poll at once.
  EXPECT_TRUE(eventually([&] { return posted(kPoll).size() == 2; }));
  EXPECT_TRUE(eventually([&] { return logs.count("本机文件请求") == 3; }));
  EXPECT_EQ(logs.count("op=list ok=false code=no_local_folder"), 1u) << logs.text();
  EXPECT_EQ(logs.count("op=read ok=true code=\"\" "), 1u) << logs.text();
}

TEST_F(FilePollTest, WaitsAfterEachOutcome) {
  r_ = 0.9;  // each back-off wait at 1.4 times its table value
  struct Step {
    bool held;  // the server held the poll to its end (25 s)
    Reply reply;
  };
  struct Script {
    std::mutex m;
    std::deque<Step> steps;
  };
  auto script = std::make_shared<Script>();  // outlives the test body: the server may still ask
  script->steps = {{false, Reply::json(200, R"({"requests":[]})")},
                          {true, Reply::json(200, R"({"requests":[]})")},
                          {false, Reply::json(404, R"({"code":"NOT_FOUND"})")},
                          {false, Reply::json(404, R"({"code":"NOT_FOUND","details":{"why":"x"}})")}};
  for (int i = 0; i < 6; ++i) script->steps.push_back({false, Reply::json(503, "{}")});
  script->steps.push_back({false, Reply::json(200, R"({"requests":{"not":"a list"}})")});
  script->steps.push_back({false, Reply::json(500, "{}")});
  // Each poll takes the next step, and once the script is empty the poll is left hanging, which
  // parks the loop. A held step moves the shared clock by 25 s before replying, so the loop
  // measures a long poll without real waiting.
  server_.handle([script, clock = clock_](const testing_support::RecordedRequest&) {
    std::lock_guard lock(script->m);
    if (script->steps.empty()) return Reply::never();
    auto step = std::move(script->steps.front());
    script->steps.pop_front();
    if (step.held) clock->advance(25s);
    return step.reply;
  });
  device_ = false;
  start();
  pass(3000);
  // Looks at the sleep without moving seen_, so that pass(15000) can still consume it. The device
  // may appear only after this sleep has begun; set earlier, the loop could find it at once and
  // skip the wait.
  ASSERT_TRUE(clock_->wait_for_sleep(15000, seen_));  // no current device
  device_ = true;
  pass(15000);
  pass(2000);    // an empty answer within 2 s; the held one is followed by a poll at once
  pass(300000);  // 404 without details
  // 404 with details, then five failures more: the back-off table, capped at 30 s.
  for (std::int64_t ms : {1400, 2800, 7000, 14000, 30000, 30000, 30000}) pass(ms);
  pass(2000);  // a success (unreadable requests count as none) resets the count
  // The 500 is the first failure after a success, so the table starts again at 1000 ms times 1.4.
  pass(1400);
  // Twelve scripted polls plus the one left hanging.
  EXPECT_TRUE(eventually([&] { return posted(kPoll).size() == 13; }));
}

TEST_F(FilePollTest, AtMostFourAnswersAtOnce) {
  std::mutex m;
  std::condition_variable cv;
  int running = 0, most = 0, released = 0;
  // Stands in for the real file work and blocks until it can take one permit from released, so
  // running shows how many calls overlap. It uses the test's locals by reference, so every call
  // has to finish before the test body ends.
  env_.serve = [&](const fs::path&, const fs::path&, const local_exec::FileRequest& r) {
    std::unique_lock lock(m);
    most = std::max(most, ++running);
    cv.notify_all();
    cv.wait(lock, [&] { return released > 0; });
    --released;
    --running;
    return json::Value(json::Object{{"request_id", json::Value(r.request_id)}, {"ok", json::Value(true)}});
  };
  std::string list;
  for (int i = 0; i < 10; ++i) {
    list += std::string(i ? "," : "") + R"({"request_id":"r)" + std::to_string(i) + R"(","op":"list","project_id":"p"})";
  }
  server_.push("POST", kPoll, Reply::json(200, R"({"requests":[)" + list + "]}"));
  server_.on("POST", kPoll, Reply::never());
  server_.on("POST", kResults, Reply::json(200, "{}"));
  start();
  pass(3000);
  {
    std::unique_lock lock(m);
    // Without permits no call can return, so reaching 4 proves that four run side by side.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return running == 4; }));
  }
  EXPECT_TRUE(eventually([&] { return posted(kPoll).size() == 2; }));  // polling goes on meanwhile
  // Ten permits for ten requests. A call that starts after the last notification finds released
  // above zero and does not wait.
  for (int done = 0; done < 10; ++done) {
    std::lock_guard lock(m);
    ++released;
    cv.notify_all();
  }
  // All ten results being posted also means that no call still uses the locals.
  ASSERT_TRUE(eventually([&] { return posted(kResults).size() == 10; }));
  EXPECT_EQ(most, 4);
}

TEST_F(FilePollTest, OnePollerUntilStopped) {
  server_.on("POST", kPoll, Reply::json(200, R"({"requests":[]})"));
  service_ = FileRequests::create(env_);
  EXPECT_FALSE(service_->running());
  // ensure() hands out a stop token only when it starts a loop; while one is running, the second
  // call returns an empty result.
  auto token = service_->ensure();
  ASSERT_TRUE(token);
  EXPECT_FALSE(service_->ensure());
  EXPECT_TRUE(service_->running());
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
  // A single recorded sleep shows that the second ensure() did not start another loop.
  EXPECT_EQ(clock_->asked(), 1u);
  token->cancel();  // how the local exec service stops it
  EXPECT_FALSE(service_->running());
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 0; }));
  // Sleep #0 belonged to the cancelled loop, so the first sleep of the new one is #1.
  seen_ = 1;
  service_->ensure();
  pass(3000);
  ASSERT_TRUE(eventually([&] { return posted(kPoll).size() == 1; }));
  // Dropping the service ends its loop too.
  ASSERT_TRUE(clock_->wait_for_sleep(2000, seen_));
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
  service_.reset();
  EXPECT_TRUE(eventually([&] { return clock_->sleepers() == 0; }));
  EXPECT_EQ(posted(kPoll).size(), 1u);
}

}  // namespace
