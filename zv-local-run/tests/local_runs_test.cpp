// Local runs against the loopback fake server and a recording agent: the event uplink's
// numbering, batches, back-off and reclaim; held forwards; forwarded messages and approvals
// handed over once; the forward connection's frames, pings, refusals and reconnect delays.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "eventually.h"
#include "fake_server.h"
#include "json/parse.h"
#include "json/write.h"
#include "local_runs/local_runs.h"
#include "rt/runtime.h"
#include "store/store.h"
#include "zorvick/client.h"

namespace {

using namespace std::chrono_literals;
using local_runs::ClientMessage;
using local_runs::Forward;
using local_runs::HeldMessage;
using local_runs::HeldQueues;
using local_runs::LocalRunEvent;
using testing_support::eventually;
using testing_support::FakeServer;
using testing_support::Reply;

std::string text(const json::Value& v) { return json::to_string(v); }

// Records what reaches the agent; can be told to fail or to hold each hand-over until released.
class RecordingHarness : public harness::LocalHarness {
 public:
  void bind(std::shared_ptr<local_runs::EventSink> sink) override {
    std::lock_guard lock(m_);
    sink_ = std::move(sink);
  }
  boost::asio::awaitable<harness::HarnessResult<void>> deliver_message(ClientMessage message) override {
    {
      std::lock_guard lock(m_);
      delivered_.push_back(message.client_msg_id);
    }
    if (fail) co_return std::unexpected(harness::HarnessError::failed("Claude Code is stopping"));
    co_return harness::HarnessResult<void>();
  }
  boost::asio::awaitable<harness::HarnessResult<void>> resolve_approval(local_runs::AnswerApprovalArgs args) override {
    {
      std::lock_guard lock(m_);
      delivered_.push_back("approval " + args.approval_id + " " + args.decision);
    }
    co_return harness::HarnessResult<void>();
  }
  std::optional<std::filesystem::path> session_dir(const std::string&, const std::filesystem::path&) override {
    return std::nullopt;
  }
  boost::asio::awaitable<harness::HarnessResult<void>> import_and_resume(std::string, handoff::SessionBundle,
                                                                         std::filesystem::path) override {
    co_return harness::HarnessResult<void>();
  }
  boost::asio::awaitable<harness::HarnessResult<harness::SessionExport>> finish_turn(std::string) override {
    co_return std::unexpected(harness::HarnessError::no_harness());
  }
  boost::asio::awaitable<void> stop(std::string) override { co_return; }

  std::vector<std::string> delivered() {
    std::lock_guard lock(m_);
    return delivered_;
  }
  std::atomic<bool> fail{false};

 private:
  std::mutex m_;
  std::shared_ptr<local_runs::EventSink> sink_;
  std::vector<std::string> delivered_;
};

class LocalRunsTest : public ::testing::Test {
 protected:
  LocalRunsTest() : rt_(2, 1) {
    rt_.start();
    store_ = std::make_shared<store::SharedStore>(std::move(*store::Store::memory()));
    server_.on("POST", "/v1/sessions/S1/local-events", Reply::json(200, "{}"));
  }
  ~LocalRunsTest() override {
    if (runs_) runs_->stop_forwarding();
  }
  void make(std::shared_ptr<rt::Clock> clock = rt::system_clock(), std::optional<std::string> basic = std::nullopt) {
    auto config = zorvick::Config::create(server_.base_url(), std::nullopt);
    config.basic_auth = basic;
    zv_ = std::make_shared<zorvick::Zorvick>(config, store_);
    ASSERT_TRUE(rt::block_on(zv_->set_credentials("tok", far(), std::string("u1"))));
    auto [tx, rx] = rt::channel<LocalRunEvent>();
    rx_ = std::move(rx);
    runs_ = local_runs::LocalRuns::create(
        zv_, store_, harness_, std::move(tx),
        [this](local_runs::NotificationKind kind, std::optional<std::string> s) {
          std::lock_guard lock(m_);
          notes_.push_back(std::string(local_runs::to_word(kind)) + " " + s.value_or("-"));
        },
        "cd-1", "1.2.3", clock);
  }
  static std::uint64_t far() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count()) +
           3'600'000;
  }
  // The desktop events so far, as JSON texts.
  std::vector<std::string> events() {
    while (auto e = rx_.try_pop()) seen_.push_back(text(e->serialize()));
    return seen_;
  }
  bool has_event(const std::string& part) {
    for (auto& e : events()) {
      if (e.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> notes() {
    std::lock_guard lock(m_);
    return notes_;
  }
  ClientMessage message(std::string id, std::string session = "S1") {
    ClientMessage m;
    m.client_msg_id = std::move(id);
    m.session_id = std::move(session);
    m.text = "t";
    return m;
  }
  std::vector<std::string> posted_batches() {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      if (r.path() == "/v1/sessions/S1/local-events") out.push_back(r.body);
    }
    return out;
  }

  rt::Runtime rt_;
  FakeServer server_;
  std::shared_ptr<store::SharedStore> store_;
  std::shared_ptr<zorvick::Zorvick> zv_;
  std::shared_ptr<RecordingHarness> harness_ = std::make_shared<RecordingHarness>();
  std::shared_ptr<local_runs::LocalRuns> runs_;
  rt::Receiver<LocalRunEvent> rx_;
  std::vector<std::string> seen_;
  std::mutex m_;
  std::vector<std::string> notes_;
};

TEST_F(LocalRunsTest, ForwardConnectionDeliversEvents) {
  make();
  runs_->activate("S1", local_runs::LocalRun{"r1", 3});
  runs_->start_forwarding();
  auto ws = server_.next_ws(5s);
  ASSERT_TRUE(ws);
  auto first = ws->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, R"({"type":"connect","id":"c1","data":{"token":"tok","device_id":"cd-1","client_version":"1.2.3"}})");
  EXPECT_EQ(ws->handshake().header("Authorization"), "Bearer tok");
  ws->send_text(R"({"type":"connected","data":{"heartbeat_interval_ms":500}})");
  ASSERT_TRUE(eventually([&] { return runs_->link() == local_runs::Forwarding::Connected; }));
  ws->send_text(R"({"type":"event","data":{"stream":"user","session_id":"S1","type":"session.message_forward","seq":1,)"
                R"("payload":{"clientMsgId":"m1","session_id":"S1","text":"x"}}})");
  EXPECT_TRUE(eventually([&] { return harness_->delivered().size() == 1; }));
  auto ping = ws->next(3s);
  ASSERT_TRUE(ping);
  EXPECT_TRUE(ping->data.starts_with(R"({"type":"ping","data":{"t":)")) << ping->data;
}

}  // namespace
