// Local runs against the loopback fake server and a recording agent: the event uplink's
// numbering, batches, back-off and reclaim; held forwards; forwarded messages and approvals
// handed over once; the forward connection's frames, pings, refusals and reconnect delays.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <algorithm>
#include <future>
#include <functional>
#include <mutex>
#include <thread>

#include "devices/devices.h"
#include "eventually.h"
#include "fake_server.h"
#include "json/parse.h"
#include "json/write.h"
#include "local_runs/local_runs.h"
#include "rt/crash_point.h"
#include "rt/runtime.h"
#include "store/sqlite.h"
#include "store/outbox_writer.h"
#include "store/store.h"
#include "temp_dir.h"
#include "wal_sync_log.h"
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
  boost::asio::awaitable<harness::HarnessResult<void>> deliver_message(ClientMessage message,
                                                                       harness::BeforeHandOver before) override {
    // A refusal comes from the agent's start, before the hook; a message the hook keeps back never
    // reaches the agent.
    if (!fail && before) {
      auto checking = before();
      if (!co_await std::move(checking)) co_return harness::HarnessResult<void>();
    }
    {
      std::lock_guard lock(m_);
      delivered_.push_back(message.client_msg_id);
    }
    if (on_deliver) on_deliver();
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
  std::function<void()> on_deliver;  // while the agent takes a message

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
  // The store in the file at `path`; a file still held by a connection that was to be closed
  // can refuse the open, which must fail the test, not hand it a store that is not there.
  static std::shared_ptr<store::SharedStore> on_file(const std::filesystem::path& path) {
    auto opened = store::Store::open(path);
    if (!opened) ADD_FAILURE() << "store not opened: " << opened.error().display();
    return std::make_shared<store::SharedStore>(std::move(opened.value()));
  }
  // A run's uplink as the registry makes one: through the one writer of its store's outbox.
  std::shared_ptr<local_runs::LocalEventUplink> uplink_on(std::shared_ptr<store::SharedStore> store,
                                                          rt::Sender<LocalRunEvent> tx = {},
                                                          std::shared_ptr<rt::Clock> clock = rt::system_clock()) {
    return std::make_shared<local_runs::LocalEventUplink>(zv_, store, store::OutboxWriter::create(store, clock), "S1",
                                                          local_runs::LocalRun{"r1", 3}, std::move(tx), clock);
  }
  // The registry on a store in a file of `dir` (opened under the test's file layer, when it has
  // one), with S1's run active.
  std::shared_ptr<local_runs::LocalEventUplink> active_on_file(const std::filesystem::path& dir,
                                                               std::shared_ptr<rt::Clock> clock) {
    store_ = on_file(dir / "state.sqlite3");
    make(std::move(clock));
    return runs_->activate("S1", local_runs::LocalRun{"r1", 3});
  }
  // Every connection of the file closes, before a test's file layer goes.
  void close_store() {
    runs_.reset();
    zv_.reset();
    store_.reset();
  }
  static bool stored(local_runs::LocalEventUplink& uplink) { return rt::block_on(uplink.stored(10s)); }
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

TEST_F(LocalRunsTest, ForwardConnectionRoutesEventsPingsAndEndsWhenSilent) {
  auto clock = std::make_shared<rt::ManualClock>();
  make(clock);
  runs_->activate("S1", local_runs::LocalRun{"r1", 3});
  runs_->start_forwarding();
  runs_->start_forwarding();  // one task
  auto ws = server_.next_ws(5s);
  ASSERT_TRUE(ws);
  auto first = ws->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, R"({"type":"connect","id":"c1","data":{"token":"tok","device_id":"cd-1","client_version":"1.2.3"}})");
  EXPECT_EQ(ws->handshake().header("Authorization"), "Bearer tok");
  EXPECT_EQ(ws->handshake().header("User-Agent"), "tandrel/0.1.0+0150");
  ws->send_text(R"({"type":"pong","data":{}})");
  ws->send_text(R"({"type":"connected","data":{"heartbeat_interval_ms":500}})");
  ASSERT_TRUE(eventually([&] { return runs_->link() == local_runs::Forwarding::Connected; }));
  ws->send_text(R"({"type":"event","data":{"stream":"sync","session_id":"S1","type":"session.message_forward","seq":1,)"
                R"("payload":{"clientMsgId":"other","session_id":"S1"}}})");
  ws->send_text(R"({"type":"event","data":{"stream":"user","session_id":"S1","type":"session.message_forward","seq":2.5,)"
                R"("payload":{"clientMsgId":"m1","session_id":"S1","text":"x"}}})");
  ASSERT_TRUE(eventually([&] { return harness_->delivered() == std::vector<std::string>{"m1"}; }));

  // Each step of the clock waits for the task's next sleep: one taken after the step would be
  // measured from the new time and never end.
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  clock->advance(1000ms);
  auto ping = ws->next(3s);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->data, R"({"type":"ping","data":{"t":)" + std::to_string(clock->now_ms()) + "}}");
  // Nothing for 5 s after the last frame: the session ends, and the next attempt comes 1 s later.
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  clock->advance(4000ms);
  ASSERT_TRUE(eventually([&] { return runs_->link() == local_runs::Forwarding::Connecting; }));
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  clock->advance(1000ms);
  auto again = server_.next_ws(5s);
  ASSERT_TRUE(again);
  EXPECT_TRUE(store_->lock()->get<std::int64_t>("local_fwd_seq:S1").value() == std::nullopt) << "no seq kept for 2.5";

  // Stopped while it waits for "connected": the connection goes, and the link stays off.
  ASSERT_TRUE(again->next());
  runs_->stop_forwarding();
  auto closed = again->next();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, testing_support::FakeWsPeer::Message::Closed);
  EXPECT_EQ(runs_->link(), local_runs::Forwarding::Off);
}

TEST(LocalRunRules, HeartbeatEndpointAndRefusals) {
  struct Hb {
    const char* member;
    std::uint64_t period, bound;
  };
  Hb hbs[] = {{"500", 1000, 5000}, {"12345", 6172, 30862}, {"\"500\"", 15000, 75000}, {"-1", 15000, 75000},
              {"null", 15000, 75000}, {"18446744073709551615", 9223372036854775807u, 9223372036854775807u}};
  for (auto& h : hbs) {
    auto v = json::parse(h.member);
    auto [period, bound] = local_runs::heartbeat_of(v->is_null() ? nullptr : &*v);
    EXPECT_EQ(period, h.period) << h.member;
    EXPECT_EQ(bound, h.bound) << h.member;
  }
  EXPECT_EQ(local_runs::ws_endpoint_of("https://z.example"), "wss://z.example/v1/ws");
  EXPECT_EQ(local_runs::ws_endpoint_of("http://127.0.0.1:8080/base/"), "ws://127.0.0.1:8080/base//v1/ws");
  EXPECT_EQ(local_runs::ws_endpoint_of("ftp://z"), std::nullopt);

  struct Refusal {
    const char* body;
    const char* code;
    const char* message;
    const char* details;
  };
  Refusal refusals[] = {
      {R"({"code":"STALE_EPOCH","current_control_epoch":7})", "STALE_EPOCH", "control epoch changed", ""},
      {R"({"code":7})", "UNKNOWN", "zorvick refused (409): UNKNOWN", ""},
      {R"({"code":"X","error":{"details":{"a":1}}})", "X", "zorvick refused (409): X", R"({"a":1})"},
      {R"({"code":"X","details":{}})", "X", "zorvick refused (409): X", ""},
  };
  for (auto& r : refusals) {
    auto e = local_runs::map_error(409, *json::parse(r.body));
    EXPECT_EQ(e.code(), r.code) << r.body;
    EXPECT_EQ(e.message(), r.message) << r.body;
    EXPECT_EQ(e.details() ? text(*e.details()) : "", r.details) << r.body;
  }
  EXPECT_EQ(local_runs::map_error(409, *json::parse(R"({"code":"STALE_EPOCH","current_control_epoch":7})")).current_control_epoch(), 7);
  EXPECT_EQ(local_runs::map_error(409, *json::parse(R"({"code":"STALE_EPOCH","current_control_epoch":7.5})")).current_control_epoch(),
            std::nullopt);
}

TEST(LocalRunRules, HeldQueueLimits) {
  auto msg = [](std::string id) { return Forward{HeldMessage{ClientMessage{id, "s", {}, {}, {}, {}, {}}, std::nullopt}}; };
  auto ids = [](const std::vector<Forward>& fs) {
    std::vector<std::string> out;
    for (auto& f : fs) out.push_back(std::get<HeldMessage>(f).message.client_msg_id);
    return out;
  };
  HeldQueues q;
  // The first session keeps its place however many forwards it gets, so a 21st evicts it.
  EXPECT_FALSE(q.push("s0", msg("a"), 0));
  for (int i = 1; i < 20; ++i) EXPECT_FALSE(q.push("s" + std::to_string(i), msg("x"), 0));
  EXPECT_FALSE(q.push("s0", msg("b"), 0));
  EXPECT_TRUE(q.push("s20", msg("y"), 0));
  EXPECT_EQ(q.sessions(), 20u);
  EXPECT_TRUE(q.take("s0", 0).empty());
  EXPECT_EQ(ids(q.take("s1", 0)), std::vector<std::string>{"x"});

  for (int i = 0; i < 50; ++i) EXPECT_FALSE(q.push("big", msg(std::to_string(i)), 0));
  EXPECT_TRUE(q.push("big", msg("50"), 0));
  auto kept = ids(q.take("big", 0));
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept.front(), "1");
  EXPECT_EQ(kept.back(), "50");

  q.push("old", msg("599"), 1'000);
  q.push("old", msg("600"), 0);
  q.push("old", msg("future"), 700'000);
  EXPECT_EQ(ids(q.take("old", 600'000)), (std::vector<std::string>{"599", "future"}));
  EXPECT_TRUE(q.take("none", 0).empty());
}

TEST_F(LocalRunsTest, UplinkNumbersBatchesAndStampsEvents) {
  auto clock = std::make_shared<rt::ManualClock>();
  clock->set_now_ms(1'767'323'045'678);  // 2026-01-02T03:04:05.678Z
  make(clock);
  {
    auto first = uplink_on(store_, {}, clock);
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(first->push("status", json::Object{{"n", i}}));
    ASSERT_TRUE(stored(*first));
    EXPECT_EQ(first->last_seq(), 5);
  }
  auto uplink = uplink_on(store_, {}, clock);
  ASSERT_TRUE(uplink->push("status", json::Object{}));
  ASSERT_TRUE(stored(*uplink));
  EXPECT_EQ(uplink->last_seq(), 6) << "a new uplink continues after the stored rows";
  for (int i = 7; i <= 250; ++i) ASSERT_TRUE(uplink->push("message", json::Object{{"n", i}}));
  using K = local_runs::FlushOutcome::Kind;
  for (std::size_t expected : {100u, 100u, 50u}) {
    auto out = rt::block_on(uplink->flush());
    EXPECT_EQ(out.kind, K::Sent);
    EXPECT_EQ(out.count, expected);
  }
  EXPECT_EQ(rt::block_on(uplink->flush()).kind, K::Idle);
  auto batches = posted_batches();
  ASSERT_EQ(batches.size(), 3u);
  auto first = json::parse(batches[0]);
  EXPECT_EQ(first->find("events")->as_array().size(), 100u);
  EXPECT_EQ(json::parse(batches[2])->find("events")->as_array().size(), 50u);
  EXPECT_EQ(text(first->find("events")->as_array()[0]),
            R"({"session_id":"S1","run_id":"r1","lease_epoch":0,"local_seq":1,"type":"status","payload":{"n":1},"occurred_at":"2026-01-02T03:04:05.678Z"})");
  EXPECT_TRUE(batches[0].starts_with(R"({"run_id":"r1","control_epoch":3,"events":[)"));
  auto guard = store_->lock();
  EXPECT_EQ(guard->outbox_count("r1", store::kPending).value(), 0);
}

TEST_F(LocalRunsTest, UplinkLeavesOutStoredRowsThatAreNoLongerJson) {
  make();
  testing_support::TempDir dir;
  const auto path = dir.path() / "state.sqlite3";
  auto store = on_file(path);
  auto uplink = uplink_on(store);
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(uplink->push("status", json::Object{{"n", i}}));
  ASSERT_TRUE(stored(*uplink));
  {
    auto raw = sqlite::Connection::open(path.string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(raw);
    // One row cut short, one whose text is not UTF-8.
    ASSERT_TRUE(raw->exec("UPDATE local_event_outbox SET envelope='{\"session_id\":\"S1\",\"pay' WHERE local_seq=2"));
    ASSERT_TRUE(raw->exec("UPDATE local_event_outbox SET envelope=CAST(X'7B2261223A2280227D' AS TEXT) WHERE local_seq=3"));
  }
  auto out = rt::block_on(uplink->flush());
  EXPECT_EQ(out.kind, local_runs::FlushOutcome::Kind::Sent);
  EXPECT_EQ(out.count, 4u) << "the broken rows are acknowledged with the rest";
  auto batches = posted_batches();
  ASSERT_EQ(batches.size(), 1u);
  auto body = json::parse(batches[0]);
  ASSERT_TRUE(body) << batches[0];
  const auto& events = body->find("events")->as_array();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(text(*events[0].find("local_seq")), "1");
  EXPECT_EQ(text(*events[1].find("local_seq")), "4");
  EXPECT_EQ(store->lock()->outbox_count("r1", store::kPending).value(), 0);

  // A row this start wrote is left out alike when what the agent gave cannot be put as JSON.
  ASSERT_TRUE(uplink->push("status", json::Object{{"t", std::string("\x80")}}));
  ASSERT_TRUE(uplink->push("status", json::Object{{"n", 6}}));
  ASSERT_TRUE(stored(*uplink));
  out = rt::block_on(uplink->flush());
  EXPECT_EQ(out.count, 2u);
  ASSERT_EQ(posted_batches().size(), 2u);
  body = json::parse(posted_batches()[1]);
  ASSERT_TRUE(body) << posted_batches()[1];
  ASSERT_EQ(body->find("events")->as_array().size(), 1u) << posted_batches()[1];
  EXPECT_EQ(text(*body->find("events")->as_array()[0].find("local_seq")), "6");
}

TEST_F(LocalRunsTest, UplinkDrainPostsInOrderAndWritesEveryTakingFirst) {
  make();
  auto [tx, rx] = rt::channel<LocalRunEvent>();
  auto uplink = uplink_on(store_, tx, std::make_shared<rt::ManualClock>());
  auto seqs_posted = [&] {
    std::vector<std::int64_t> out;
    for (const auto& b : posted_batches()) {
      auto batch = json::parse(b);
      for (const auto& e : batch->find("events")->as_array()) {
        out.push_back(std::stoll(json::to_string(*e.find("local_seq"))));
      }
    }
    return out;
  };
  using K = local_runs::FlushOutcome::Kind;
  // More than one read-ahead: every row once, in order, and nothing left pending.
  for (int i = 1; i <= 2'050; ++i) ASSERT_TRUE(uplink->push("status", json::Object{{"n", i}}));
  ASSERT_TRUE(stored(*uplink));
  auto drained = rt::block_on(uplink->drain());
  EXPECT_EQ(drained.kind, K::Idle);
  EXPECT_EQ(drained.count, 2'050u);
  auto seqs = seqs_posted();
  ASSERT_EQ(seqs.size(), 2'050u);
  for (std::size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], static_cast<std::int64_t>(i + 1));
  EXPECT_EQ(posted_batches().size(), 21u);
  EXPECT_EQ(store_->lock()->outbox_count("r1", store::kPending).value(), 0);

  // Control moves while batches are taken: what the server took is acknowledged before the
  // rest is kept as reclaimed.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(uplink->push("status", json::Object{}));
  ASSERT_TRUE(stored(*uplink));
  server_.push("POST", "/v1/sessions/S1/local-events", Reply::json(200, "{}"));
  server_.push("POST", "/v1/sessions/S1/local-events", Reply::json(200, "{}"));
  server_.push("POST", "/v1/sessions/S1/local-events", Reply::json(409, R"({"code":"STALE_EPOCH","current_control_epoch":8})"));
  drained = rt::block_on(uplink->drain());
  EXPECT_EQ(drained.kind, K::Stopped);
  EXPECT_EQ(drained.count, 200u);
  EXPECT_EQ(store_->lock()->outbox_count("r1", store::kReclaimed).value(), 100);
  EXPECT_EQ(store_->lock()->outbox_count("r1", store::kPending).value(), 0);
  EXPECT_TRUE(uplink->reclaimed());
}

// The drain's acknowledgements do not wait for the disk one by one, yet all are there when it
// returns, whether it ends with nothing left or with a batch the server refused.
TEST_F(LocalRunsTest, UplinkDrainBringsEveryAcknowledgementToTheDiskBeforeItReturns) {
  make();
  testing_support::TempDir dir;
  testing_support::WalSyncLog log;
  auto store = on_file(dir.path() / "state.sqlite3");
  auto uplink = uplink_on(store);
  using K = local_runs::FlushOutcome::Kind;
  for (int i = 1; i <= 1'000; ++i) ASSERT_TRUE(uplink->push("status", json::Object{{"n", i}}));
  ASSERT_TRUE(stored(*uplink));
  std::size_t syncs = log.syncs();
  auto drained = rt::block_on(uplink->drain());
  EXPECT_EQ(drained.kind, K::Idle);
  EXPECT_EQ(drained.count, 1'000u);
  EXPECT_EQ(log.unsynced_writes(), 0u);
  EXPECT_LT(log.syncs() - syncs, 5u) << "ten batches, not a sync for each";

  for (int i = 0; i < 300; ++i) ASSERT_TRUE(uplink->push("status", json::Object{}));
  ASSERT_TRUE(stored(*uplink));
  server_.push("POST", "/v1/sessions/S1/local-events", Reply::json(200, "{}"));
  server_.push("POST", "/v1/sessions/S1/local-events", Reply::json(503, "{}"));
  drained = rt::block_on(uplink->drain());
  EXPECT_EQ(drained.kind, K::Retry);
  EXPECT_EQ(drained.count, 100u);
  EXPECT_EQ(log.unsynced_writes(), 0u);
  EXPECT_EQ(store->lock()->outbox_count("r1", store::kPending).value(), 200);
}

// What the server took is deleted from the file while the next batches post, so that a kill
// leaves no more than the eight batches before to be sent again, and the file holds none of it
// once the drain is done; the uplink after a restart sends none of it again and numbers on past it.
TEST_F(LocalRunsTest, UplinkDeletesWhatTheServerTookWhileItPostsAndNotOnceIdle) {
  make();
  testing_support::TempDir dir;
  const auto path = dir.path() / "state.sqlite3";
  // Rows of the run stored below `below`, as another reader of the file sees them.
  auto rows_stored = [&](std::int64_t below) -> std::int64_t {
    auto raw = sqlite::Connection::open(path.string(), SQLITE_OPEN_READONLY);
    if (!raw) return -1;
    auto stmt = raw->prepare("SELECT COUNT(*) FROM local_event_outbox WHERE local_seq<?1");
    if (!stmt || !stmt->bind(1, below) || !stmt->step().value_or(false)) return -1;
    return stmt->int64(0).value_or(-1);
  };
  // Posts of session S2 are answered here, as they come: what the server took before each
  // is looked for in the file.
  std::mutex m;
  std::vector<std::int64_t> firsts, behind;
  server_.handle([&](const testing_support::RecordedRequest& r) {
    auto body = json::parse(r.body);
    if (r.path() != "/v1/sessions/S2/local-events" || !body) return Reply::json(404, "{}");
    const std::int64_t first = std::stoll(json::to_string(*body->find("events")->as_array()[0].find("local_seq")));
    const std::int64_t stored = rows_stored(first);
    std::lock_guard lock(m);
    firsts.push_back(first);
    behind.push_back(stored);
    return Reply::json(200, "{}");
  });
  auto uplink_s2 = [&](std::shared_ptr<store::SharedStore> store) {
    auto clock = rt::system_clock();
    return std::make_shared<local_runs::LocalEventUplink>(zv_, store, store::OutboxWriter::create(store, clock), "S2",
                                                          local_runs::LocalRun{"r1", 3}, rt::Sender<LocalRunEvent>(),
                                                          clock);
  };
  {
    auto store = std::make_shared<store::SharedStore>(std::move(*store::Store::open(path)));
    auto uplink = uplink_s2(store);
    for (int i = 1; i <= 3'000; ++i) ASSERT_TRUE(uplink->push("status", json::Object{{"n", i}}));
    ASSERT_TRUE(stored(*uplink));
    // A disk slower than the server: each deletion takes a while after its write, so the posts
    // would run ahead of the deletions without a bound.
    std::function<void(std::string_view)> slow_disk = [](std::string_view step) {
      if (step == "uplink.acked") std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    rt::set_crash_hook(&slow_disk);
    const auto drained = rt::block_on(uplink->drain());
    rt::set_crash_hook(nullptr);
    EXPECT_EQ(drained.count, 3'000u);
    EXPECT_EQ(rows_stored(3'001), 0) << "deleted, not kept";
  }
  {
    std::lock_guard lock(m);
    ASSERT_EQ(firsts.size(), 30u);
    for (std::size_t i = 0; i < firsts.size(); ++i) {
      EXPECT_EQ(firsts[i], static_cast<std::int64_t>(i * 100 + 1));
      EXPECT_LE(behind[i], 800) << "batch " << i + 1 << ": more than eight batches before it wait for their deletion";
    }
  }
  auto store = std::make_shared<store::SharedStore>(std::move(*store::Store::open(path)));
  auto uplink = uplink_s2(store);
  EXPECT_EQ(rt::block_on(uplink->drain()).count, 0u);
  ASSERT_TRUE(uplink->push("status", json::Object{}));
  ASSERT_TRUE(stored(*uplink));
  EXPECT_EQ(rt::block_on(uplink->drain()).count, 1u);
  std::lock_guard lock(m);
  ASSERT_EQ(firsts.size(), 31u);
  EXPECT_EQ(firsts.back(), 3'001);
}

// Events that trickle in after a post wait a short while and go up together; the first after a
// quiet spell, and a full batch, go at once.
TEST_F(LocalRunsTest, UplinkPostsWhatIsWaitingTogether) {
  auto clock = std::make_shared<rt::ManualClock>();
  make(clock);
  auto uplink = uplink_on(store_, {}, clock);
  auto sizes = [&] {
    std::vector<std::size_t> out;
    for (const auto& b : posted_batches()) out.push_back(json::parse(b)->find("events")->as_array().size());
    return out;
  };
  local_runs::TaskHandle task = uplink->spawn();
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  ASSERT_TRUE(uplink->push("status", json::Object{}));
  ASSERT_TRUE(eventually([&] { return sizes() == std::vector<std::size_t>{1}; }));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(uplink->push("status", json::Object{}));
    ASSERT_TRUE(stored(*uplink));
  }
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  clock->advance(49ms);
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  EXPECT_EQ(sizes(), std::vector<std::size_t>{1});
  clock->advance(1ms);
  ASSERT_TRUE(eventually([&] { return sizes().size() == 2; }));
  EXPECT_EQ(sizes(), (std::vector<std::size_t>{1, 3}));
  // A full batch waiting goes without the clock moving, at most 100 a post; what the writer
  // stored after the read waits for the window.
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(uplink->push("status", json::Object{}));
  ASSERT_TRUE(stored(*uplink));
  ASSERT_TRUE(eventually([&] { return sizes().size() >= 3; }));
  EXPECT_EQ(sizes()[2], 100u);
  clock->advance(50ms);
  ASSERT_TRUE(eventually([&] { return store_->lock()->outbox_count("r1", store::kPending).value() == 0; }));
  std::size_t all = 0;
  for (std::size_t n : sizes()) {
    EXPECT_LE(n, 100u);
    all += n;
  }
  EXPECT_EQ(all, 154u);
  task.abort();
}

TEST_F(LocalRunsTest, UplinkFailuresBackOffReportOnceAndReclaim) {
  auto clock = std::make_shared<rt::ManualClock>();
  make(clock);
  auto [tx, rx] = rt::channel<LocalRunEvent>();
  auto uplink = uplink_on(store_, tx, clock);
  uplink->set_random([] { return 0.5; });  // a jitter factor of exactly 1
  std::vector<std::string> hooked;
  uplink->set_reclaim_hook([&](const std::string& id, std::optional<std::int64_t> e) {
    hooked.push_back(id + " " + std::to_string(e.value_or(-1)));
  });
  auto desktop = [&] {
    std::vector<std::string> out;
    while (auto e = rx.try_pop()) out.push_back(text(e->serialize()));
    return out;
  };
  ASSERT_TRUE(uplink->push("status", json::Object{}));
  ASSERT_TRUE(stored(*uplink));

  // 503 and 429 are retried silently, after 1, 2, 4 … s, at most 60 s apart.
  const std::vector<int> waits{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    server_.push("POST", "/v1/sessions/S1/local-events", Reply::json(i % 2 ? 429 : 503, "{}"));
  }
  local_runs::TaskHandle task = uplink->spawn();
  for (int wait : waits) {
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
    std::size_t before = posted_batches().size();
    clock->advance(std::chrono::milliseconds(wait - 1));
    EXPECT_EQ(posted_batches().size(), before) << wait;
    clock->advance(1ms);
    ASSERT_TRUE(eventually([&] { return posted_batches().size() == before + 1; })) << wait;
  }
  ASSERT_TRUE(eventually([&] { return uplink->last_seq() == 1 && store_->lock()->outbox_count("r1", store::kPending).value() == 0; }));
  task.abort();
  EXPECT_TRUE(desktop().empty());

  // A refusal is reported once per code, and again after a success.
  using K = local_runs::FlushOutcome::Kind;
  auto refuse = [&] { server_.push("POST", "/v1/sessions/S1/local-events", Reply::json(400, R"({"code":"X"})")); };
  ASSERT_TRUE(uplink->push("status", json::Object{}));
  refuse();
  refuse();
  EXPECT_EQ(rt::block_on(uplink->flush()).code, "X");
  EXPECT_EQ(rt::block_on(uplink->flush()).kind, K::Failed);
  EXPECT_EQ(rt::block_on(uplink->flush()).kind, K::Sent);
  ASSERT_TRUE(uplink->push("status", json::Object{}));
  refuse();
  EXPECT_EQ(rt::block_on(uplink->flush()).kind, K::Failed);
  EXPECT_EQ(desktop(), (std::vector<std::string>{R"({"kind":"uplink_error","sessionId":"S1","code":"X"})",
                                                 R"({"kind":"uplink_error","sessionId":"S1","code":"X"})"}));

  // Control moved elsewhere: the rows are kept as reclaimed, and the run takes nothing more.
  ASSERT_TRUE(uplink->push("status", json::Object{}));
  server_.push("POST", "/v1/sessions/S1/local-events", Reply::json(409, R"({"code":"STALE_EPOCH","current_control_epoch":8})"));
  EXPECT_EQ(rt::block_on(uplink->flush()).kind, K::Stopped);
  EXPECT_EQ(desktop(), (std::vector<std::string>{R"({"kind":"reclaimed","sessionId":"S1","runId":"r1","currentControlEpoch":8})"}));
  EXPECT_EQ(hooked, std::vector<std::string>{"S1 8"});
  EXPECT_EQ(store_->lock()->outbox_count("r1", store::kReclaimed).value(), 2);
  EXPECT_EQ(uplink->push("status", json::Object{}).error().message(), "run was reclaimed");
  EXPECT_FALSE(uplink->reclaim(9));
  EXPECT_TRUE(desktop().empty());
}

// What earlier runs of the session left unsent (the helper was killed, or a new registration
// replaced them) goes up first, under each run's own id, once and in order; a run the server
// refuses keeps its rows and holds up the new one no longer.
TEST_F(LocalRunsTest, UplinkSendsWhatEarlierRunsLeftUnderTheirOwnIds) {
  make();
  auto leave = [&](const std::string& session, const std::string& run, int n) {
    auto up = std::make_shared<local_runs::LocalEventUplink>(zv_, store_, store::OutboxWriter::create(store_), session,
                                                             local_runs::LocalRun{run, 3}, rt::Sender<LocalRunEvent>{},
                                                             rt::system_clock());
    for (int i = 1; i <= n; ++i) ASSERT_TRUE(up->push("status", json::Object{{"n", i}}));
    ASSERT_TRUE(stored(*up));
  };
  leave("S1", "old", 150);
  leave("S1", "refused", 2);
  leave("S2", "elsewhere", 1);
  server_.push("POST", "/v1/sessions/S1/local-events", Reply::json(200, "{}"));
  server_.push("POST", "/v1/sessions/S1/local-events", Reply::json(200, "{}"));
  server_.push("POST", "/v1/sessions/S1/local-events", Reply::json(400, R"({"code":"RUN_ENDED"})"));

  auto uplink = uplink_on(store_);
  ASSERT_TRUE(uplink->push("status", json::Object{{"n", 1}}));
  ASSERT_TRUE(stored(*uplink));
  local_runs::TaskHandle task = uplink->spawn();
  const auto pending = [&](const char* run) { return store_->lock()->outbox_count(run, store::kPending).value(); };
  ASSERT_TRUE(eventually([&] { return pending("r1") == 0; }));
  task.abort();

  std::vector<std::string> posts;
  for (const auto& body : posted_batches()) {
    auto v = json::parse(body);
    const auto& events = v->find("events")->as_array();
    posts.push_back(v->find("run_id")->as_string() + " " + text(*events.front().find("local_seq")) + ".." +
                    text(*events.back().find("local_seq")));
  }
  EXPECT_EQ(posts, (std::vector<std::string>{"old 1..100", "old 101..150", "refused 1..2", "r1 1..1"}));
  EXPECT_EQ(pending("old"), 0);
  EXPECT_EQ(pending("refused"), 2);
  EXPECT_EQ(pending("elsewhere"), 1);
}

// A server's Retry-After is the least pause (up to five minutes); the back-off around it is
// jittered between half and one and a half of its step.
TEST_F(LocalRunsTest, UplinkWaitsWhatTheServerAsksAndJittersItsBackOff) {
  auto clock = std::make_shared<rt::ManualClock>();
  make(clock);
  auto uplink = uplink_on(store_, {}, clock);
  struct Case {
    const char* retry_after;  // nullptr: no header
    double r;
    int wait_ms;
  };
  // The back-off steps are 1, 2, 4, 8, 16 s in turn.
  const std::vector<Case> cases{
      {"20", 0.0, 20000},      // the server's 20 s over a jittered 0.5 s
      {nullptr, 0.0, 1000},    // 2 s at the low end
      {nullptr, 1.0, 6000},    // 4 s at the high end
      {"2", 1.0, 12000},       // a shorter Retry-After than the back-off changes nothing
      {"86400", 0.5, 300000},  // a day is held to five minutes
  };
  std::vector<double> draws;
  for (const auto& c : cases) draws.push_back(c.r);
  std::atomic<std::size_t> drawn{0};
  uplink->set_random([&] { return draws[std::min(drawn.fetch_add(1), draws.size() - 1)]; });
  ASSERT_TRUE(uplink->push("status", json::Object{}));
  ASSERT_TRUE(stored(*uplink));
  for (const auto& c : cases) {
    Reply limited = Reply::json(429, "{}");
    if (c.retry_after) limited.headers.emplace_back("Retry-After", c.retry_after);
    server_.push("POST", "/v1/sessions/S1/local-events", limited);
  }
  local_runs::TaskHandle task = uplink->spawn();
  for (const auto& c : cases) {
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
    std::size_t before = posted_batches().size();
    clock->advance(std::chrono::milliseconds(c.wait_ms - 1));
    EXPECT_EQ(posted_batches().size(), before) << c.wait_ms;
    clock->advance(1ms);
    ASSERT_TRUE(eventually([&] { return posted_batches().size() == before + 1; })) << c.wait_ms;
  }
  ASSERT_TRUE(eventually([&] { return store_->lock()->outbox_count("r1", store::kPending).value() == 0; }));
  task.abort();
}

TEST_F(LocalRunsTest, ForwardedMessagesAndApprovalsReachTheAgentOnce) {
  make();
  {
    auto guard = store_->lock();
    ASSERT_TRUE(guard->put(local_runs::fwd_key("S1"), std::int64_t{5}));
  }
  auto uplink = runs_->activate("S1", local_runs::LocalRun{"r1", 3});
  auto stored_seq = [&] { return store_->lock()->get<std::int64_t>("local_fwd_seq:S1").value().value_or(0); };
  rt::block_on(runs_->on_message("S1", message("a"), 5));
  rt::block_on(runs_->on_message("S1", message("b"), 6));
  EXPECT_EQ(harness_->delivered(), std::vector<std::string>{"b"});
  EXPECT_EQ(stored_seq(), 6);

  // The desktop's message, then the cloud's copy with its seq: one delivery, the seq kept.
  rt::block_on(runs_->on_message("S1", message("c"), std::nullopt));
  rt::block_on(runs_->on_message("S1", message("c"), 9));
  EXPECT_EQ(stored_seq(), 9);
  EXPECT_EQ(harness_->delivered(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(notes(), (std::vector<std::string>{"remote_input S1", "remote_input S1"}));

  // A message naming another session is not handed to that session's agent from here.
  rt::block_on(runs_->on_message("S1", message("d", "S9"), 10));
  EXPECT_TRUE(has_event(R"("kind":"delivery_failed","sessionId":"S1","what":"message","reason":"session_mismatch")"));

  // A failed hand-over records nothing, so the same forward goes through later.
  harness_->fail = true;
  rt::block_on(runs_->on_message("S1", message("e"), 11));
  EXPECT_TRUE(has_event(R"("reason":"harness: Claude Code is stopping")"));
  EXPECT_EQ(stored_seq(), 9);
  harness_->fail = false;
  rt::block_on(runs_->on_message("S1", message("e"), 11));
  EXPECT_EQ(stored_seq(), 11);

  // Overlapping copies of one message: one hand-over.
  std::vector<std::future<void>> copies;
  for (int i = 0; i < 4; ++i) {
    copies.push_back(std::async(std::launch::async, [&] { rt::block_on(runs_->on_message("S1", message("f"), std::nullopt)); }));
  }
  for (auto& c : copies) c.get();
  auto got = harness_->delivered();
  EXPECT_EQ(std::count(got.begin(), got.end(), "f"), 1);

  local_runs::AnswerApprovalArgs yes{"ap1", "allow", std::nullopt, std::nullopt};
  rt::block_on(runs_->on_approval("S1", yes));
  rt::block_on(runs_->on_approval("S1", local_runs::AnswerApprovalArgs{"ap1", "deny", std::nullopt, std::nullopt}));
  got = harness_->delivered();
  EXPECT_EQ(std::count(got.begin(), got.end(), "approval ap1 allow"), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), "approval ap1 deny"), 0);
  EXPECT_EQ(notes().back(), "approval S1");

  ASSERT_TRUE(stored(*uplink));
  auto rows = store_->lock()->outbox_pending("r1", 100).value();
  std::vector<std::string> echoes;
  for (auto& r : rows) echoes.push_back(text(*json::parse(r.envelope)->find("payload")));
  EXPECT_EQ(echoes, (std::vector<std::string>{R"({"role":"user","clientMsgId":"b","text":"t"})",
                                              R"({"role":"user","clientMsgId":"c","text":"t"})",
                                              R"({"role":"user","clientMsgId":"e","text":"t"})",
                                              R"({"role":"user","clientMsgId":"f","text":"t"})",
                                              R"({"status":"approval_resolved","approval_id":"ap1","decision":"allow"})"}));
}

// The helper killed after a hand-over and started again on the same store: neither the
// desktop's message nor the run's first message reaches the agent a second time, under a
// run registered anew; the ids kept are bounded and go when the run is stopped.
TEST_F(LocalRunsTest, DeliveredMessagesStayDeliveredAcrossARestart) {
  testing_support::TempDir dir;
  const auto path = dir.path() / "state.sqlite3";
  store_ = on_file(path);
  make();
  runs_->activate("S1", local_runs::LocalRun{"r1", 3});
  rt::block_on(runs_->deliver_initial("S1", message("first")));
  rt::block_on(runs_->on_message("S1", message("m"), std::nullopt));
  harness_->fail = true;
  rt::block_on(runs_->on_message("S1", message("refused"), std::nullopt));
  harness_->fail = false;
  ASSERT_EQ(harness_->delivered(), (std::vector<std::string>{"first", "m", "refused"}));

  runs_->stop_forwarding();
  runs_.reset();
  zv_.reset();
  store_.reset();
  store_ = on_file(path);
  harness_ = std::make_shared<RecordingHarness>();
  make();
  runs_->activate("S1", local_runs::LocalRun{"r2", 3});
  rt::block_on(runs_->deliver_initial("S1", message("first")));
  rt::block_on(runs_->on_message("S1", message("m"), 4));
  rt::block_on(runs_->on_message("S1", message("first"), 5));
  rt::block_on(runs_->on_message("S1", message("refused"), 6));
  EXPECT_EQ(harness_->delivered(), std::vector<std::string>{"refused"});
  EXPECT_EQ(store_->lock()->get<std::int64_t>(local_runs::fwd_key("S1")).value(), 6) << "a skipped copy's seq is kept";

  const auto kept = [&] {
    return store_->lock()->get<std::vector<std::string>>(local_runs::delivered_key("S1")).value();
  };
  for (std::size_t i = 0; i < local_runs::kDeliveredKept; ++i) {
    rt::block_on(runs_->on_message("S1", message("n" + std::to_string(i)), std::nullopt));
  }
  ASSERT_TRUE(kept());
  EXPECT_EQ(kept()->size(), local_runs::kDeliveredKept);
  EXPECT_EQ(kept()->front(), "n0") << "the oldest ids go first";
  runs_->release("S1");
  EXPECT_FALSE(kept());
}

class Handing : public local_runs::SyncEvents {
 public:
  void on_event(std::string, json::Value) override {}
  void on_connected() override {}
  void on_reclaimed(std::string, std::optional<std::int64_t>) override {}
  bool handoff_in_progress(const std::string& id) override { return id == "SH"; }
};

TEST_F(LocalRunsTest, HeldForwardsResumeOnceAndReplayInOrder) {
  make();
  auto handing = std::make_shared<Handing>();
  runs_->set_sync_events(handing);
  std::mutex m;
  std::vector<std::string> resumes;
  // Recorded by the call itself: the task it returns outlives this copy of the hook.
  runs_->set_resume_hook([&](std::string id) {
    {
      std::lock_guard lock(m);
      resumes.push_back(id);
    }
    return []() -> boost::asio::awaitable<void> { co_return; }();
  });
  runs_->set_resume_hook([](std::string) -> boost::asio::awaitable<void> { co_return; });  // the first stays
  auto resumed = [&] {
    std::lock_guard lock(m);
    return resumes;
  };
  rt::block_on(runs_->on_message("S2", message("h1", "S2"), 1));
  rt::block_on(runs_->on_approval("S2", local_runs::AnswerApprovalArgs{"ap", "allow", std::nullopt, std::nullopt}));
  rt::block_on(runs_->on_message("SH", message("h2", "SH"), 1));
  ASSERT_TRUE(eventually([&] { return resumed().size() == 1; }));
  EXPECT_EQ(resumed(), std::vector<std::string>{"S2"}) << "one resume per session; none during a handoff here";
  runs_->drop_held("S2");
  rt::block_on(runs_->on_message("S2", message("h3", "S2"), 2));
  ASSERT_TRUE(eventually([&] { return resumed().size() == 2; }));

  runs_->activate("S2", local_runs::LocalRun{"r2", 1});
  rt::block_on(runs_->on_message("S3", message("x", "S3"), 1));
  EXPECT_TRUE(has_event(R"({"kind":"delivery_failed","sessionId":"S3","what":"message","reason":"another_local_run"})"));
  rt::block_on(runs_->on_approval("S2", local_runs::AnswerApprovalArgs{"ap2", "deny", std::nullopt, std::nullopt}));
  rt::block_on(runs_->replay_held("S2"));
  EXPECT_EQ(harness_->delivered(), (std::vector<std::string>{"approval ap2 deny", "h3"}));
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(LocalRunsTest, ForwardRefusalsRetryWithBasicAuthThenStop) {
  auto clock = std::make_shared<rt::ManualClock>();
  make(clock, "user:pw");
  for (int i = 0; i < 4; ++i) server_.push("GET", "/v1/ws", Reply::json(401, "{}"));
  runs_->start_forwarding();
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  ASSERT_TRUE(rt::block_on(zv_->set_credentials("tok2", far(), std::string("u1"))));  // as the desktop answers
  clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return has_event("forward_stopped"); }));
  EXPECT_EQ(events(), std::vector<std::string>{R"({"kind":"forward_stopped","code":"UNAUTHENTICATED"})"});
  EXPECT_EQ(runs_->link(), local_runs::Forwarding::Off);
  std::vector<std::string> auth;
  for (const auto& r : server_.requests()) {
    if (r.path() == "/v1/ws") auth.push_back(r.header("Authorization").value_or(""));
  }
  EXPECT_EQ(auth, (std::vector<std::string>{"Bearer tok", "Basic dXNlcjpwdw==", "Bearer tok2", "Basic dXNlcjpwdw=="}));
}

TEST_F(LocalRunsTest, ForwardFailuresWaitDoublingDelays) {
  auto clock = std::make_shared<rt::ManualClock>();
  make(clock);
  const std::vector<int> waits{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
  for (std::size_t i = 0; i <= waits.size(); ++i) server_.push("GET", "/v1/ws", Reply::json(500, "{}"));
  runs_->start_forwarding();
  auto handshakes = [&] {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path() == "/v1/ws";
    return n;
  };
  for (int wait : waits) {
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
    EXPECT_EQ(runs_->link(), local_runs::Forwarding::Connecting);
    std::size_t before = handshakes();
    clock->advance(std::chrono::milliseconds(wait - 1));
    EXPECT_EQ(handshakes(), before);
    clock->advance(1ms);
    ASSERT_TRUE(eventually([&] { return handshakes() == before + 1; })) << wait;
  }
  runs_->stop_forwarding();
  EXPECT_EQ(runs_->link(), local_runs::Forwarding::Off);
  EXPECT_TRUE(events().empty());
}

// A store that takes no write: the run's events wait in its writer and count as pending; once
// the disk takes writes again they are stored and go up once, in order. What the server took
// while the disk was full goes up once too.
TEST_F(LocalRunsTest, EventsTheStoreCannotTakeYetCountAsPendingAndGoUpOnceItDoes) {
  testing_support::TempDir dir;
  testing_support::WalSyncLog log;
  auto clock = std::make_shared<rt::ManualClock>();
  auto uplink = active_on_file(dir.path(), clock);
  log.set_full(true);
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(uplink->push("status", json::Object{{"n", n}}));
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; })) << "the writer waits to try again";
  EXPECT_EQ(rt::block_on(runs_->status()).pending, 3u);
  EXPECT_EQ(uplink->last_seq(), 0);

  log.set_full(false);
  clock->advance(250ms);
  ASSERT_TRUE(stored(*uplink));
  EXPECT_EQ(rt::block_on(runs_->status()).pending, 3u);
  EXPECT_EQ(uplink->last_seq(), 3);
  auto out = rt::block_on(uplink->flush());
  EXPECT_EQ(out.kind, local_runs::FlushOutcome::Kind::Sent);
  EXPECT_EQ(out.count, 3u);
  auto batches = posted_batches();
  ASSERT_EQ(batches.size(), 1u);
  auto body = json::parse(batches[0]);
  ASSERT_TRUE(body);
  std::vector<std::string> sent;
  for (const auto& e : body->find("events")->as_array()) {
    sent.push_back(text(*e.find("local_seq")) + ":" + text(*e.find("payload")->find("n")));
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"1:1", "2:2", "3:3"}));
  EXPECT_EQ(rt::block_on(runs_->status()).pending, 0u);

  // A batch the server took while the disk is full: its rows cannot be deleted yet, but they
  // are not posted again; they go once the disk takes writes.
  for (int n = 4; n <= 5; ++n) ASSERT_TRUE(uplink->push("status", json::Object{{"n", n}}));
  ASSERT_TRUE(stored(*uplink));
  log.set_full(true);
  EXPECT_EQ(rt::block_on(uplink->flush()).count, 2u);
  EXPECT_EQ(store_->lock()->outbox_count("r1", store::kPending).value(), 2);
  EXPECT_EQ(rt::block_on(uplink->drain()).kind, local_runs::FlushOutcome::Kind::Idle);
  log.set_full(false);
  EXPECT_EQ(rt::block_on(uplink->drain()).kind, local_runs::FlushOutcome::Kind::Idle);
  EXPECT_EQ(store_->lock()->outbox_count("r1", store::kPending).value(), 0);
  EXPECT_EQ(posted_batches().size(), 2u);
  uplink.reset();
  close_store();
}

// The desktop's message while the store takes no writes: refused with the store's error before
// the agent has it, and the desktop told once; when the disk fills between its record and its
// echo, the agent has it but the reply is the error, the echo waits and is stored once; a reply
// of success comes only with the echo on the disk.
TEST_F(LocalRunsTest, TheDesktopsMessageIsAcceptedOnlyWithItsEchoStored) {
  testing_support::TempDir dir;
  testing_support::WalSyncLog log;
  auto clock = std::make_shared<rt::ManualClock>();
  auto uplink = active_on_file(dir.path(), clock);
  auto echoes = [&] {
    std::vector<std::string> out;
    auto rows = store_->lock()->outbox_pending("r1", 100).value();
    for (auto& r : rows) {
      auto envelope = json::parse(r.envelope);
      if (const json::Value* id = envelope->find("payload")->find("clientMsgId")) out.push_back(text(*id));
    }
    return out;
  };
  auto refusal = [](const std::expected<void, local_runs::LocalRunError>& r) {
    return r ? std::string("accepted") : r.error().code() + " " + r.error().message();
  };
  const std::string full = "STORE local store: database or disk is full";

  log.set_full(true);
  EXPECT_EQ(refusal(rt::block_on(runs_->send("S1", message("m1")))), full) << "its record is not kept";
  ASSERT_TRUE(uplink->push("status", json::Object{{"n", 1}}));
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  EXPECT_EQ(refusal(rt::block_on(runs_->send("S1", message("m1")))), full) << "the writer is failing";
  EXPECT_TRUE(harness_->delivered().empty());
  clock->advance(250ms);
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  EXPECT_EQ(events(), std::vector<std::string>{R"({"kind":"uplink_error","sessionId":"S1","code":"STORE"})"});

  log.set_full(false);
  clock->advance(500ms);
  ASSERT_TRUE(stored(*uplink));
  EXPECT_EQ(refusal(rt::block_on(runs_->send("S1", message("m1")))), "accepted");
  EXPECT_EQ(echoes(), std::vector<std::string>{R"("m1")"}) << "on the disk when the reply comes";

  harness_->on_deliver = [&] { log.set_full(true); };
  EXPECT_EQ(refusal(rt::block_on(runs_->send("S1", message("m2")))), full);
  harness_->on_deliver = nullptr;
  EXPECT_EQ(harness_->delivered(), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(rt::block_on(runs_->status()).pending, 3u) << "the waiting echo counts";
  EXPECT_EQ(events().size(), 2u) << "full again after it took writes: told again";
  log.set_full(false);
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  clock->advance(250ms);
  ASSERT_TRUE(stored(*uplink));
  EXPECT_EQ(refusal(rt::block_on(runs_->send("S1", message("m2")))), "accepted") << "sent again: not handed over again";
  EXPECT_EQ(harness_->delivered(), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(echoes(), (std::vector<std::string>{R"("m1")", R"("m2")"}));
  EXPECT_EQ(notes(), (std::vector<std::string>{"remote_input S1", "remote_input S1"}));
  uplink.reset();
  close_store();
}

// The desktop's approval answer by the rule of its messages: while the store is known to take no
// writes it is refused before the agent has it, a repeat included; an answer whose own record
// finds the disk full has reached the agent, but the reply is the error and the record waits; a
// reply of success comes only with the record on the disk, and an answer given again is not
// handed over again.
TEST_F(LocalRunsTest, TheDesktopsAnswerIsAcceptedOnlyWithItsRecordStored) {
  testing_support::TempDir dir;
  testing_support::WalSyncLog log;
  auto clock = std::make_shared<rt::ManualClock>();
  auto uplink = active_on_file(dir.path(), clock);
  auto answer = [&](std::string id) {
    auto r = rt::block_on(
        runs_->answer_approval("S1", local_runs::AnswerApprovalArgs{std::move(id), "allow", std::nullopt, std::nullopt}));
    return r ? std::string("accepted") : r.error().code() + " " + r.error().message();
  };
  auto records = [&] {
    std::vector<std::string> out;
    auto rows = store_->lock()->outbox_pending("r1", 100).value();
    for (auto& r : rows) out.push_back(text(*json::parse(r.envelope)->find("payload")));
    return out;
  };
  const std::string full = "STORE local store: database or disk is full";

  log.set_full(true);
  EXPECT_EQ(answer("ap1"), full) << "its record is not on the disk";
  EXPECT_EQ(harness_->delivered(), std::vector<std::string>{"approval ap1 allow"});
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  EXPECT_EQ(answer("ap2"), full) << "the writer is failing";
  EXPECT_EQ(answer("ap1"), full) << "its repeat while the writer is failing";
  EXPECT_EQ(harness_->delivered().size(), 1u);
  EXPECT_EQ(rt::block_on(runs_->status()).pending, 1u) << "the waiting record counts";

  log.set_full(false);
  clock->advance(250ms);
  ASSERT_TRUE(stored(*uplink));
  EXPECT_EQ(answer("ap1"), "accepted") << "answered again: not handed over again";
  EXPECT_EQ(answer("ap2"), "accepted");
  EXPECT_EQ(harness_->delivered(), (std::vector<std::string>{"approval ap1 allow", "approval ap2 allow"}));
  EXPECT_EQ(records(), (std::vector<std::string>{R"({"status":"approval_resolved","approval_id":"ap1","decision":"allow"})",
                                                 R"({"status":"approval_resolved","approval_id":"ap2","decision":"allow"})"}))
      << "on the disk when the reply comes";
  EXPECT_EQ(events(), std::vector<std::string>{R"({"kind":"uplink_error","sessionId":"S1","code":"STORE"})"});
  EXPECT_EQ(notes(), (std::vector<std::string>{"approval S1", "approval S1"}));
  uplink.reset();
  close_store();
}

TEST_F(LocalRunsTest, ANewActivationReplacesTheRunAndAFailedFirstMessageCanComeAgain) {
  make();
  auto a = runs_->activate("SA", local_runs::LocalRun{"ra", 1});
  ASSERT_TRUE(a->push("status", json::Object{}));
  ASSERT_TRUE(stored(*a));
  runs_->activate("SB", local_runs::LocalRun{"rb", 2});
  EXPECT_EQ(runs_->uplink_for("SA"), nullptr);
  EXPECT_NE(runs_->uplink_for("SB"), nullptr);
  EXPECT_EQ(store_->lock()->outbox_count("ra", store::kPending).value(), 1) << "the old run's rows stay";
  auto status = rt::block_on(runs_->status());
  EXPECT_EQ(text(status.serialize()),
            R"({"active":{"sessionId":"SB","runId":"rb","controlEpoch":2,"reclaimed":false},"pending":0,"reclaimed":0,"forwarding":"off"})");

  harness_->fail = true;
  rt::block_on(runs_->deliver_initial("SB", message("first", "SB")));
  EXPECT_TRUE(has_event(R"({"kind":"delivery_failed","sessionId":"SB","what":"message","reason":"harness: Claude Code is stopping"})"));
  harness_->fail = false;
  rt::block_on(runs_->on_message("SB", message("first", "SB"), 1));
  EXPECT_EQ(harness_->delivered(), (std::vector<std::string>{"first", "first"})) << "its id was given back";
  runs_->release("SB");
  EXPECT_EQ(runs_->uplink_for("SB"), nullptr);
}

TEST_F(LocalRunsTest, RegistrationRetriesNetworkErrorsWithOneKey) {
  make();
  server_.on("POST", "/v1/devices",
             Reply::json(201, R"({"device_id":"d-1","client_device_id":"cd-1","name":"Box","platform":"linux",)"
                              R"("status":"active","created_at":"t"})"));
  // The session id goes into the paths as one segment.
  server_.on("GET", "/v1/sessions/a%2Fb", Reply::json(200, R"({"control_side":"local","control_epoch":2})"));
  server_.push("POST", "/v1/sessions/a%2Fb/local-runs", Reply::raw_bytes(""));
  server_.push("POST", "/v1/sessions/a%2Fb/local-runs", Reply::raw_bytes(""));
  server_.on("POST", "/v1/sessions/a%2Fb/local-runs", Reply::json(201, R"({"run_id":"r9","control_epoch":2})"));
  auto devices = devices::Devices::create(store_, "cd-1", "Box", "linux", "1.2.3");
  auto started = std::chrono::steady_clock::now();
  auto run = rt::block_on(runs_->register_run(devices, "a/b", "claude_code", std::string(""), std::string(""), std::nullopt));
  ASSERT_TRUE(run) << run.error().message();
  // The HTTP client itself sends a request again once after a dropped pooled connection; the
  // registration's own retry pauses 300 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  std::vector<std::string> keys;
  for (const auto& r : server_.requests()) {
    if (r.path() != "/v1/sessions/a%2Fb/local-runs") continue;
    keys.push_back(r.header("Idempotency-Key").value_or(""));
    EXPECT_EQ(r.body, R"({"session_id":"a/b","device_id":"d-1","control_epoch":2,"harness":"claude_code","client_version":"1.2.3"})");
  }
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].size(), 36u);
  EXPECT_TRUE(keys[0] == keys[1] && keys[1] == keys[2]) << "one key across every attempt";
  EXPECT_NE(runs_->uplink_for("a/b"), nullptr);
  runs_->release("a/b");
}

}  // namespace
