// A session's request state driven with a scripted operation runner: intake and its refusals,
// stored results answering repeats and queries, stop reasons winning over outcomes, output
// replay after a reconnect, the result store's limits, state events and policy changes.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <thread>
#include <tuple>

#include "eventually.h"
#include "json/parse.h"
#include "json/write.h"
#include "json_literal.h"
#include "local_exec/exec/executor.h"
#include "local_exec/records/exec_records.h"
#include "local_exec/session/exec_session.h"
#include "rt/runtime.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using local_exec::ChannelState;
using local_exec::ExecSession;
using local_exec::OpCall;
using local_exec::OpOutcome;
using local_exec::SessionEvent;
using testing_support::eventually;

using testing_support::json_of;

// The scripted operation: sends each text of args "emit" as "stdout" output, waits for the
// test's next release when args "hold" is true, then answers args "result" (or {"exit_code":0}).
struct Script {
  // Raised by a test to let held calls go on. A call waits for a change after the version it read
  // on entry, not for a certain value, so a set() ends the holds in progress at that time.
  rt::Watch<int> release{0};
  std::atomic<int> started{0};
  std::mutex m;
  std::vector<std::string> seen;  // args, time limit, purpose and sink of each call

  // The returned runner keeps a pointer to this Script, so the Script must outlive the calls. A
  // test may use emit only with an op and args for which the session passes a sink: the runner
  // uses call.sink without a check, and glob or a background exec gets none.
  local_exec::OpRunner runner() {
    return [this](OpCall call) -> boost::asio::awaitable<OpOutcome> {
      {
        std::lock_guard lock(m);
        seen.push_back(json::to_string(call.args) + " " +
                       (call.timeout_ms ? std::to_string(*call.timeout_ms) : std::string("none")) + " " +
                       call.ctx->agent_purpose.value_or("none") + " " + (call.sink ? "sink" : "nosink"));
      }
      // The version is read before started goes up. A test waits for started and then sets
      // release; were the order reversed, that set() could fall before the read, and the call
      // would wait for a change that has already happened.
      const std::uint64_t seen = release.get().second;
      ++started;
      if (const json::Value* emit = call.args.find("emit")) {
        for (const auto& e : emit->as_array()) call.sink->send(local_exec::OutputItem{"stdout", e.as_string()});
      }
      if (const json::Value* hold = call.args.find("hold"); hold && hold->as_bool()) {
        auto released = release.changed(seen);
        co_await std::move(released);
      }
      if (const json::Value* result = call.args.find("result")) co_return result->as_object();
      co_return json::Object{{"exit_code", 0}};
    };
  }
};

// Drives one session without a channel or real commands: attach() stands in for the connection,
// request() for the cloud, and script_ for the operations. Time moves only when a test advances
// clock_, so a duration_ms of 0 in an expected frame is exact.
class ExecSessionTest : public ::testing::Test {
 protected:
  ExecSessionTest() {
    rt_.start();
    auto roots = local_exec::Roots::create({root_.path()});
    executor_ = local_exec::Executor::create(*roots, "/bin/sh", {}, local_exec::ExecLimits{});
    auto [tx, rx] = rt::channel<SessionEvent>();
    events_ = std::move(rx);
    session_ = ExecSession::create("s1", executor_, std::move(tx), 600s, clock_);
    session_->set_op_runner(script_.runner());
  }
  // The runtime is shut down here, before the members are destroyed, because a call in progress
  // still uses script_, which is the first member to go.
  ~ExecSessionTest() override { rt_.shutdown(); }

  // Attaches a fresh connection; its frames arrive in `frames_`.
  std::uint64_t attach(bool resume) {
    // Replaces the frames_ of an earlier connection, so frames not yet read from it are lost. Live
    // output goes out only in the Connected state, hence the set_state below. The id returned is
    // what detach() must be given to end this connection and not a later one.
    auto [tx, rx] = rt::channel<std::string>();
    frames_ = std::move(rx);
    auto id = session_->attach_with(std::move(tx), local_exec::ResumeSettings{600s, resume});
    session_->set_state(ChannelState::Connected);
    return id;
  }
  // True when the frame started a new request, false when it had no usable id or repeated a known
  // one. A refused op counts as started, since it gets a stored result.
  bool request(std::string_view frame) { return ExecSession::on_request(session_, json_of(frame)); }
  // Waits for the next frame and removes it. When the wait runs out it records a failure and
  // returns an empty string, so the caller's comparison fails too instead of blocking.
  std::string next_frame() {
    std::optional<std::string> got;
    EXPECT_TRUE(eventually([&] { return (got = frames_.try_pop()).has_value(); })) << "no frame";
    return got.value_or("");
  }
  // Looks at this moment only and removes the frame it finds, so it tells something only after a
  // step that would have queued the frame already.
  bool no_frame() { return !frames_.try_pop(); }
  // Polls the log and not the frames, since a request interrupted by a lost connection ends
  // without sending its result. The log is bounded to 200 entries, so an id has to be waited for
  // soon after its request.
  void wait_done(std::string_view id) {
    std::string q = R"({"request_ids":[")" + std::string(id) + R"("]})";
    ASSERT_TRUE(eventually([&] {
      auto log = session_->log();
      for (const auto& e : log) {
        if (e.request_id == id && e.status != "running") return true;
      }
      return false;
    }));
  }
  std::vector<SessionEvent> drain_events() {
    std::vector<SessionEvent> out;
    while (auto e = events_.try_pop()) out.push_back(std::move(*e));
    return out;
  }

  rt::Runtime rt_{2, 2};
  testing_support::TempDir root_;
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  std::shared_ptr<local_exec::Executor> executor_;
  rt::Receiver<SessionEvent> events_;
  std::shared_ptr<ExecSession> session_;
  rt::Receiver<std::string> frames_;
  Script script_;
};

TEST_F(ExecSessionTest, RequestWithoutIdGetsTheProtocolErrorFrame) {
  attach(false);
  // The id missing, empty, and not a string: the three are treated alike, and none leaves an entry
  // in the log or reaches the runner.
  for (std::string_view frame : {R"({"type":"request","op":"exec"})", R"({"type":"request","request_id":""})",
                                 R"({"type":"request","request_id":7,"op":"read"})"}) {
    EXPECT_FALSE(request(frame));
    EXPECT_EQ(next_frame(), R"({"type":"error","error":{"code":"protocol","message":"request 缺少 request_id"}})");
  }
  EXPECT_TRUE(session_->log().empty());
  EXPECT_EQ(script_.started, 0);
}

TEST_F(ExecSessionTest, UnknownOpFailsAndARepeatGetsTheSameBytes) {
  attach(false);
  ASSERT_TRUE(request(R"({"type":"request","request_id":"r1","op":"Exec","args":{"command":"ls"}})"));
  const std::string result = next_frame();
  EXPECT_EQ(result,
            R"({"type":"result","request_id":"r1","ok":false,"error":{"code":"protocol","message":"不支持的操作：Exec"},"duration_ms":0})");
  EXPECT_EQ(script_.started, 0);
  wait_done("r1");
  clock_->advance(5s);
  // The op is valid this time and the clock has moved on, yet the id alone decides: the stored
  // refusal answers, with its duration_ms of 0 from the first run.
  EXPECT_FALSE(request(R"({"type":"request","request_id":"r1","op":"exec","args":{"command":"ls"}})"));
  EXPECT_EQ(next_frame(), result);

  auto log = session_->log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].status, "failed");
  EXPECT_EQ(log[0].error_code, "protocol");
  EXPECT_EQ(log[0].summary, "");
}

TEST_F(ExecSessionTest, IntakeReadsTheFrameLeniently) {
  attach(false);
  // What the expected strings below show: args that are no object become {}, a negative or
  // fractional timeout_ms is dropped, and purpose is trimmed and counts as none when blank or not
  // a string. run_in_background must be a real true to take the sink away, so the string "true" in
  // c keeps it. In e, glob has no sink at all.
  const std::string_view frames[] = {
      R"({"request_id":"a","op":"exec","args":["x"],"timeout_ms":-1})",
      R"({"request_id":"b","op":"exec","args":"x","timeout_ms":1.5,"purpose":"  check the build  "})",
      R"({"request_id":"c","op":"exec","args":{"command":"x","run_in_background":"true"},"timeout_ms":5000,"purpose":" "})",
      R"({"request_id":"d","op":"exec","args":{"command":"x","run_in_background":true},"purpose":7})",
      R"({"request_id":"e","op":"glob","args":{"pattern":"*"}})",
  };
  for (auto f : frames) {
    ASSERT_TRUE(request(f));
    ASSERT_TRUE(eventually([&] { return session_->running() == 0; }));
  }
  std::lock_guard lock(script_.m);
  EXPECT_EQ(script_.seen, (std::vector<std::string>{
                              "{} none none sink",
                              "{} none check the build sink",
                              R"({"command":"x","run_in_background":"true"} 5000 none sink)",
                              R"({"command":"x","run_in_background":true} none none nosink)",
                              R"({"pattern":"*"} none none nosink)",
                          }));
}

TEST_F(ExecSessionTest, CancelWinsOverASuccessAndRunningRepeatsAreIgnored) {
  attach(false);
  ASSERT_TRUE(request(R"({"type":"request","request_id":"r1","op":"exec","args":{"command":"sleep  1","hold":true}})"));
  // The cancel comes only once the runner has been entered, so it has to win over the script's
  // success and not over a request that had yet to begin.
  ASSERT_TRUE(eventually([&] { return script_.started == 1; }));
  EXPECT_FALSE(request(R"({"type":"request","request_id":"r1","op":"exec","args":{"command":"other"}})"));
  EXPECT_EQ(session_->running(), 1u);
  EXPECT_FALSE(session_->cancel("nope"));
  EXPECT_TRUE(session_->cancel("r1"));
  // A request can be stopped once. The second cancel returns false and cancel_all() counts 0,
  // though the script has not been released yet.
  EXPECT_FALSE(session_->cancel("r1"));
  EXPECT_EQ(session_->cancel_all(), 0u);
  script_.release.set(1);
  EXPECT_EQ(next_frame(),
            R"({"type":"result","request_id":"r1","ok":false,"error":{"code":"cancelled","message":"已取消"},"duration_ms":0})");
  EXPECT_TRUE(no_frame()) << "the repeat while running sent nothing";
  EXPECT_EQ(session_->running(), 0u);

  // The desktop saw the request twice: running, then cancelled, with its summary. The second
  // event follows the result frame.
  std::vector<std::string> statuses;
  EXPECT_TRUE(eventually([&] {
    for (auto& e : drain_events()) {
      if (auto* r = std::get_if<SessionEvent::Request>(&e.variant)) {
        EXPECT_EQ(r->entry.summary, "sleep 1");
        statuses.push_back(r->entry.status);
      }
    }
    return statuses.size() >= 2;
  }));
  EXPECT_EQ(statuses, (std::vector<std::string>{"running", "cancelled"}));
  EXPECT_FALSE(session_->cancel("r1")) << "finished";
}

TEST_F(ExecSessionTest, SuccessMembersKeepTheirPlaceAndDurationIsMeasured) {
  attach(false);
  ASSERT_TRUE(request(
      R"({"type":"request","request_id":"r1","op":"exec","args":{"command":"x","hold":true,"result":{"exit_code":3,"duration_ms":1,"type":"odd","cwd":"/p"}}})"));
  ASSERT_TRUE(eventually([&] { return script_.started == 1; }));
  clock_->advance(1234ms);
  script_.release.set(1);
  // The op's own members override in place: type keeps the first position but takes the value odd,
  // and duration_ms stays between exit_code and cwd while its 1 gives way to the measured 1234.
  EXPECT_EQ(next_frame(),
            R"({"type":"odd","request_id":"r1","ok":true,"exit_code":3,"duration_ms":1234,"cwd":"/p"})");
  wait_done("r1");
  auto log = session_->log();
  EXPECT_EQ(log[0].status, "ok");
  EXPECT_EQ(log[0].exit_code, 3);
  EXPECT_EQ(log[0].duration_ms, 1234u);
}

TEST_F(ExecSessionTest, ResumedRequestReplaysOutputAfterLastSeqThenTheResult) {
  auto first = attach(true);
  ASSERT_TRUE(request(
      R"({"type":"request","request_id":"r1","op":"exec","args":{"command":"x","emit":["a","b","c","d","e","f"],"hold":true}})"));
  for (int seq = 0; seq < 6; ++seq) {
    EXPECT_EQ(next_frame(), R"({"type":"output","request_id":"r1","stream":"stdout","seq":)" + std::to_string(seq) +
                                R"(,"data":")" + std::string(1, char('a' + seq)) + R"("})");
  }
  session_->set_state(ChannelState::Offline);
  session_->detach(first);
  EXPECT_EQ(session_->running(), 1u) << "resumable requests survive the lost connection";

  attach(true);
  // The return value counts the ids answered, unknown ones included. The answers come id by id:
  // the state of r1 with its seq 4 and 5, then zz.
  EXPECT_EQ(session_->on_query(json_of(R"({"type":"query","request_ids":["r1","zz"],"last_seqs":{"r1":3}})")), 2u);
  EXPECT_EQ(next_frame(), R"({"type":"request_state","request_id":"r1","status":"running"})");
  EXPECT_EQ(next_frame(), R"({"type":"output","request_id":"r1","stream":"stdout","seq":4,"data":"e"})");
  EXPECT_EQ(next_frame(), R"({"type":"output","request_id":"r1","stream":"stdout","seq":5,"data":"f"})");
  EXPECT_EQ(next_frame(), R"({"type":"request_state","request_id":"zz","status":"unknown"})");
  // A last seq that is no unsigned number replays everything.
  for (std::string_view last : {"-1", R"("3")"}) {
    session_->on_query(json_of(R"({"request_ids":["r1"],"last_seqs":{"r1":)" + std::string(last) + "}}"));
    EXPECT_EQ(next_frame(), R"({"type":"request_state","request_id":"r1","status":"running"})");
    for (int seq = 0; seq < 6; ++seq) EXPECT_NE(next_frame().find("\"seq\":" + std::to_string(seq)), std::string::npos);
  }

  script_.release.set(1);
  const std::string result = next_frame();
  EXPECT_EQ(result, R"({"type":"result","request_id":"r1","ok":true,"exit_code":0,"duration_ms":0})");
  // Finished, it still replays what the runner lacks, before the result.
  for (auto [last, from] : {std::pair{"", 0}, {R"(,"last_seqs":{"r1":4})", 5}, {R"(,"last_seqs":{"r1":5})", 6}}) {
    // The three rounds: no last_seqs replays seq 0 to 5; last 4 starts at 5; last 5 starts at 6,
    // so the result follows the state directly. Asking does not use up what is kept, so the same
    // frames can be replayed again.
    session_->on_query(json_of(R"({"request_ids":["r1"])" + std::string(last) + "}"));
    EXPECT_EQ(next_frame(), R"({"type":"request_state","request_id":"r1","status":"done"})");
    for (int seq = from; seq < 6; ++seq) EXPECT_NE(next_frame().find("\"seq\":" + std::to_string(seq)), std::string::npos);
    EXPECT_EQ(next_frame(), result);
  }
}

// On a channel read slowly, a request's streamed output waits for room, and its result follows
// the last of it however long that takes: the result of an archive never overtakes its chunks,
// nor a command's its output.
TEST_F(ExecSessionTest, AResultFollowsItsOutputOnASlowChannel) {
  for (const char* op : {"archive", "read", "exec"}) {
    SCOPED_TRACE(op);
    // The bound of 100 is weighed by rt::text_weight. At one per frame the 11 frames of a request
    // would fit and the channel would never be full.
    auto [tx, rx] = rt::bounded_channel<std::string>(100, rt::text_weight);
    frames_ = std::move(rx);
    session_->attach_with(std::move(tx), local_exec::ResumeSettings{600s, false});
    session_->set_state(ChannelState::Connected);
    const std::string id = std::string("slow-") + op;
    ASSERT_TRUE(request(R"({"request_id":")" + id + R"(","op":")" + op +
                        R"(","args":{"command":"x","emit":["0","1","2","3","4","5","6","7","8","9"]}})"));
    // Whatever the request task may wait for on the clock passes while the channel is full.
    ASSERT_TRUE(eventually([&] { return script_.started > 0; }));
    clock_->advance(60s);
    std::vector<std::string> got;
    while (got.empty() || got.back().find(R"("type":"result")") == std::string::npos) {
      std::this_thread::sleep_for(5ms);  // the cloud reading slowly
      got.push_back(next_frame());
      // An empty string is next_frame()'s timeout; without the break a missing result would keep
      // this loop going for good.
      if (got.back().empty()) break;
    }
    ASSERT_EQ(got.size(), 11u) << got.back();
    for (int seq = 0; seq < 10; ++seq) {
      EXPECT_NE(got[seq].find(R"("type":"output")"), std::string::npos) << got[seq];
      EXPECT_NE(got[seq].find("\"seq\":" + std::to_string(seq)), std::string::npos) << got[seq];
    }
    // Reset, or the wait for started in the next round would pass on this round's count.
    script_.started = 0;
  }
}

TEST_F(ExecSessionTest, QueriesOfRunningRequestsTellOfLostOutput) {
  // Without resumable requests nothing is cached: only the state is answered.
  attach(false);
  ASSERT_TRUE(request(R"({"request_id":"r1","op":"exec","args":{"command":"x","emit":["a"],"hold":true}})"));
  next_frame();
  session_->on_query(json_of(R"({"request_ids":["r1"]})"));
  EXPECT_EQ(next_frame(), R"({"type":"request_state","request_id":"r1","status":"running"})");
  EXPECT_TRUE(no_frame());
  script_.release.set(1);
  wait_done("r1");

  // More than 1 MiB of frames: the oldest are gone and the query says so.
  attach(true);
  std::string emit;
  // 300 texts of 4,000 bytes are 1,200,000 bytes, more than the 1,048,576 kept for one request
  // even before the JSON around them.
  for (int i = 0; i < 300; ++i) emit += (i ? ",\"" : "\"") + std::string(4000, 'x') + "\"";
  ASSERT_TRUE(request(R"({"request_id":"r2","op":"exec","args":{"command":"x","hold":true,"emit":[)" + emit + "]}}"));
  for (int i = 0; i < 300; ++i) next_frame();
  // Seq 290 is recent enough that the asking side missed nothing that was dropped, yet
  // dropped_output is set: it tells of the whole cache, not of the gap after the last seq asked
  // about.
  session_->on_query(json_of(R"({"request_ids":["r2"],"last_seqs":{"r2":290}})"));
  EXPECT_EQ(next_frame(), R"({"type":"request_state","request_id":"r2","status":"running","dropped_output":true})");
  for (int seq = 291; seq < 300; ++seq) EXPECT_NE(next_frame().find("\"seq\":" + std::to_string(seq) + ","), std::string::npos);
  EXPECT_TRUE(no_frame());
  script_.release.set(2);
  // Finished, it says the same of what it keeps for replay.
  const std::string result = next_frame();
  EXPECT_NE(result.find(R"("type":"result")"), std::string::npos);
  session_->on_query(json_of(R"({"request_ids":["r2"],"last_seqs":{"r2":297}})"));
  EXPECT_EQ(next_frame(), R"({"type":"request_state","request_id":"r2","status":"done","dropped_output":true})");
  for (int seq = 298; seq < 300; ++seq) EXPECT_NE(next_frame().find("\"seq\":" + std::to_string(seq) + ","), std::string::npos);
  EXPECT_EQ(next_frame(), result);
}

// Finished requests' output shares the bytes of the kept results: past them the oldest output
// goes before any result, and a query for a request whose output went says so.
TEST_F(ExecSessionTest, KeptOutputYieldsToTheBudgetBeforeResults) {
  attach(true);
  ASSERT_TRUE(request(R"({"request_id":"r0","op":"exec","args":{"command":"x","emit":["a","b"]}})"));
  wait_done("r0");
  // Four frames of a little under 256 KiB each: 1 MiB kept per request, none of it let go by
  // its own cache, so 16 of them fill the bytes and the 17th pushes out what is oldest.
  std::string emit;
  // Four texts of 262,000 are 1,048,000 bytes, 576 under 1 MiB, which leaves room for the JSON of
  // the four frames. Seventeen such requests exceed the 16,777,216 bytes of 16 MiB; without f1 the
  // other sixteen come to 16,768,000 and fit, with 9,216 to spare for frames and results.
  for (int i = 0; i < 4; ++i) emit += (i ? ",\"" : "\"") + std::string(262'000, 'x') + "\"";
  for (int i = 1; i <= 17; ++i) {
    const std::string id = "f" + std::to_string(i);
    ASSERT_TRUE(request(R"({"request_id":")" + id + R"(","op":"exec","args":{"command":"x","emit":[)" + emit + "]}}"));
    wait_done(id);
  }
  while (frames_.try_pop()) {
  }
  // (id, what its query answers after its state: replayed output frames, then the result)
  const std::vector<std::tuple<std::string, bool, int>> cases = {
      {"r0", true, 0}, {"f1", true, 0}, {"f2", false, 4}, {"f17", false, 4}};
  // r0 and f1 have lost their output but still answer with their results, while f2 and f17, the
  // oldest and newest kept, replay their four frames.
  for (const auto& [id, dropped, frames] : cases) {
    SCOPED_TRACE(id);
    session_->on_query(json_of(R"({"request_ids":[")" + id + R"("]})"));
    EXPECT_EQ(next_frame(), R"({"type":"request_state","request_id":")" + id + R"(","status":"done")" +
                                (dropped ? R"(,"dropped_output":true)" : "") + "}");
    for (int seq = 0; seq < frames; ++seq) {
      EXPECT_NE(next_frame().find(R"("seq":)" + std::to_string(seq) + ","), std::string::npos);
    }
    EXPECT_NE(next_frame().find(R"({"type":"result","request_id":")" + id + "\""), std::string::npos);
    EXPECT_TRUE(no_frame());
  }
}

TEST_F(ExecSessionTest, LostConnectionWithoutResumeInterruptsAndKeepsTheResultUnsent) {
  auto first = attach(false);
  ASSERT_TRUE(request(R"({"type":"request","request_id":"r1","op":"exec","args":{"command":"x","emit":["a"],"hold":true}})"));
  EXPECT_NE(next_frame().find(R"("seq":0)"), std::string::npos);
  session_->set_state(ChannelState::Offline);
  session_->detach(first);
  script_.release.set(1);
  wait_done("r1");
  EXPECT_EQ(session_->log()[0].status, "interrupted");

  attach(false);
  EXPECT_TRUE(no_frame());
  // Since the connection was not resumable, the answer has no output frame for the a that was sent
  // before the loss, just the state and the stored result.
  session_->on_query(json_of(R"({"request_ids":["r1"]})"));
  EXPECT_EQ(next_frame(), R"({"type":"request_state","request_id":"r1","status":"done"})");
  EXPECT_EQ(next_frame(),
            R"({"type":"result","request_id":"r1","ok":false,"error":{"code":"interrupted","message":"连接断开，请求未完成（不会重放）"},"duration_ms":0})");
}

TEST_F(ExecSessionTest, StaleDetachAndOfflineOutputCountedButNotSent) {
  auto first = attach(true);
  auto second = attach(true);
  EXPECT_GT(second, first);
  // first has been replaced by second, so its detach must change nothing. A connection that ends
  // late would otherwise cut off its successor.
  session_->detach(first);
  EXPECT_TRUE(session_->send("still attached"));
  EXPECT_EQ(next_frame(), "still attached");

  session_->set_state(ChannelState::Offline);
  ASSERT_TRUE(request(R"({"type":"request","request_id":"r1","op":"exec","args":{"command":"x","emit":["a","b"],"hold":true}})"));
  // Queries answer while offline; live output does not go out, yet both items count.
  bool seen_b = false, seen_a = false;
  ASSERT_TRUE(eventually([&] {
    // The query is repeated because the script emits on another thread. With last seq 0 the replay
    // holds b alone, so a frame with seq 0 could come only from live output, which is what seen_a
    // would catch.
    session_->on_query(json_of(R"({"request_ids":["r1"],"last_seqs":{"r1":0}})"));
    while (auto f = frames_.try_pop()) {
      seen_a = seen_a || f->find(R"("seq":0)") != std::string::npos;
      seen_b = seen_b || *f == R"({"type":"output","request_id":"r1","stream":"stdout","seq":1,"data":"b"})";
    }
    return seen_b;
  }));
  EXPECT_FALSE(seen_a);
  session_->set_state(ChannelState::Connected);
  script_.release.set(1);
  EXPECT_NE(next_frame().find(R"("type":"result")"), std::string::npos);
}

TEST_F(ExecSessionTest, StoredResultsAreBoundedByCountAgeAndQuerySize) {
  attach(false);
  // 2,001 requests, one more than the store keeps. The unknown op does not run the script and
  // gives a small result, so the count is the limit reached, not the bytes.
  for (int i = 0; i <= 2000; ++i) {
    ASSERT_TRUE(request(R"({"request_id":"r)" + std::to_string(i) + R"(","op":"nope"})"));
  }
  ASSERT_TRUE(eventually([&] { return session_->running() == 0; }));
  EXPECT_EQ(session_->log().size(), 200u);
  while (frames_.try_pop()) {
  }
  std::string ids;
  for (int i = 0; i < 250; ++i) ids += (i ? "," : "") + ("\"r" + std::to_string(i) + "\"");
  // The 7 is not a string and is passed over without using up a place; of the 250 ids after it the
  // first 200 are answered.
  EXPECT_EQ(session_->on_query(json_of(R"({"request_ids":[7,)" + ids + "]}")), 200u);
  int states = 0;
  while (auto f = frames_.try_pop()) states += f->find(R"("type":"request_state")") != std::string::npos;
  EXPECT_EQ(states, 200) << "the first 200 string ids";

  // Exactly one of the 2,001 finished results fell out by count (the first to finish).
  int unknown = 0;
  // Batches of 200 fit the limit of one query; the eleventh holds r2000 alone. Unknown answers are
  // counted and no id is named, as the first to finish need not be r0.
  for (int from = 0; from <= 2000; from += 200) {
    std::string batch;
    for (int i = from; i < std::min(from + 200, 2001); ++i) batch += (i > from ? "," : "") + ("\"r" + std::to_string(i) + "\"");
    session_->on_query(json_of(R"({"request_ids":[)" + batch + "]}"));
    while (auto f = frames_.try_pop()) unknown += f->find(R"("status":"unknown")") != std::string::npos;
  }
  EXPECT_EQ(unknown, 1);

  // The clock has not moved so far, so r2000 is exactly 600 s old here; reaching the age is enough
  // to expire.
  clock_->advance(600s);
  session_->on_query(json_of(R"({"request_ids":["r2000"]})"));
  EXPECT_EQ(next_frame(), R"({"type":"request_state","request_id":"r2000","status":"unknown"})");
  EXPECT_TRUE(request(R"({"request_id":"r2000","op":"nope"})")) << "a forgotten id starts anew";
}

// Large results are kept within a bound of bytes, the oldest going first; a dropped one is as
// unknown as an expired one, and the newest stays whatever its size.
TEST_F(ExecSessionTest, StoredResultsAreBoundedByTheirBytesOldestFirst) {
  attach(false);
  const std::string mib(1u << 20, 'x');
  auto ask = [&](const std::string& id, std::size_t mibs) {
    std::string text;
    for (std::size_t i = 0; i < mibs; ++i) text += mib;
    ASSERT_TRUE(request(R"({"request_id":")" + id + R"(","op":"exec","args":{"result":{"stdout":")" + text + R"("}}})"));
    wait_done(id);
  };
  auto state_of = [&](const std::string& id) {
    while (frames_.try_pop()) {
    }
    session_->on_query(json_of(R"({"request_ids":[")" + id + R"("]})"));
    const std::string f = next_frame();
    while (frames_.try_pop()) {
    }
    // Takes the word out of a frame that ends in "status":"done"}: it skips the last colon and the
    // quote after it, and leaves off the closing quote and brace. For :"done"} that is 8 - 4 = 4
    // characters. It works only while status is the last member, so not with dropped_output.
    return f.substr(f.rfind(':') + 2, f.size() - f.rfind(':') - 4);
  };
  for (int i = 0; i < 20; ++i) ask("r" + std::to_string(i), 1);
  std::vector<std::string> states;
  for (int i = 0; i < 20; ++i) states.push_back(state_of("r" + std::to_string(i)));
  // Sixteen results of 1 MiB plus their JSON are over 16 MiB, so 15 fit: r0 to r4 are unknown and
  // r5 to r19 done.
  EXPECT_EQ(std::count(states.begin(), states.end(), "done"), 15) << "16 MiB hold 15 results of a little over 1 MiB";
  EXPECT_TRUE(std::ranges::is_partitioned(states, [](const std::string& s) { return s == "unknown"; }))
      << "the oldest went first";
  EXPECT_TRUE(request(R"({"request_id":"r0","op":"nope"})")) << "a dropped id starts anew";
  wait_done("r0");
  EXPECT_FALSE(request(R"({"request_id":"r19","op":"nope"})")) << "a kept one answers from the store";

  // At 17 MiB this result alone is over the bound. It pushes out r19 but is kept itself, so the
  // request that has just finished can still be asked about.
  ask("big", 17);
  EXPECT_EQ(state_of("big"), "done");
  EXPECT_EQ(state_of("r19"), "unknown");
}

TEST_F(ExecSessionTest, StateEventsAndStops) {
  drain_events();
  session_->set_state_with(ChannelState::Offline, "network", std::nullopt);
  session_->set_state_with(ChannelState::Offline, "network", std::nullopt);
  session_->set_state_with(ChannelState::Offline, "network", local_exec::RetryInfo{1, 5, std::nullopt});
  session_->set_state_with(ChannelState::Offline, "network", local_exec::RetryInfo{2, 5, std::nullopt});
  // Four calls, three events: the second repeats the first exactly and stays silent, while a
  // change in the retry info alone is reported even though state and reason are the same.
  EXPECT_EQ(drain_events().size(), 3u);
  EXPECT_TRUE(session_->stop_unless_stopped("revoked"));
  // The first stop keeps its reason; the second returns false and sends no event, so one event is
  // expected below.
  EXPECT_FALSE(session_->stop_unless_stopped("signed_out"));
  auto events = drain_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json::to_string(events[0].serialize()),
            R"({"kind":"state","session_id":"s1","state":"stopped","reason":"revoked"})");
  EXPECT_EQ(session_->state().second, "revoked");
  EXPECT_EQ(session_->cancel_reason(), "revoked");
  session_->set_host_stop("signed_out");
  EXPECT_EQ(session_->cancel_reason(), "signed_out");
  // Returns whether the mark was set before: false on the first call, true on the second.
  EXPECT_FALSE(session_->mark_stopped_by_cancel());
  EXPECT_TRUE(session_->mark_stopped_by_cancel());
}

TEST_F(ExecSessionTest, InterruptThenCancelAllKeepsTheFirstReason) {
  attach(true);
  ASSERT_TRUE(request(R"({"request_id":"r1","op":"read","args":{"hold":true}})"));
  ASSERT_TRUE(request(R"({"request_id":"r2","op":"grep","args":{"hold":true}})"));
  ASSERT_TRUE(eventually([&] { return script_.started == 2; }));
  // interrupt_running() has given both requests their stop reason, so cancel_all() finds none left
  // to stop. Though the connection is attached and resumable, their results wait for a query.
  session_->interrupt_running();
  EXPECT_EQ(session_->cancel_all(), 0u);
  script_.release.set(1);
  wait_done("r1");
  wait_done("r2");
  for (const auto& e : session_->log()) EXPECT_EQ(e.status, "interrupted") << e.request_id;
  EXPECT_TRUE(no_frame()) << "interrupted results are not sent unasked";
}

TEST_F(ExecSessionTest, HooksRecorderAndWaitBetweenAttempts) {
  attach(false);
  int hooked = 0;
  session_->set_on_request([&] { ++hooked; });
  auto records = local_exec::ExecRecords::create(clock_);
  session_->set_recorder(records->session("s1", {"exec"}));
  ASSERT_TRUE(request(R"({"request_id":"r1","op":"exec","args":{"command":"ls  -l","result":{"exit_code":2}}})"));
  ASSERT_TRUE(request(R"({"request_id":"r2","op":"archive","args":{"source_root":"s"}})"));
  wait_done("r1");
  wait_done("r2");
  EXPECT_FALSE(request(R"({"request_id":"r1","op":"exec"})"));
  EXPECT_EQ(hooked, 2) << "repeats do not count as activity";
  auto batch = records->take_batch();
  ASSERT_EQ(batch.size(), 1u) << "archive is not recorded";
  EXPECT_EQ(batch[0].summary, "ls -l");
  EXPECT_EQ(batch[0].cwd, fs::canonical(root_.path()).string());
  EXPECT_EQ(batch[0].exit_code, 2);
  // The record goes by the exit code: 2 is failed here, while the session's log calls a request
  // with exit code 3 ok.
  EXPECT_EQ(local_exec::to_word(batch[0].result), "failed");

  using session::WaitOutcome;
  auto wait = [&](std::chrono::milliseconds d, rt::CancelToken token = {}) {
    return rt::spawn_future(session::wait_select(token, d, session_));
  };
  auto elapsed = wait(5s);
  // The wait runs on another thread. Advancing before it sleeps would let the 5 s pass unseen, and
  // it would then sleep on a clock that nobody moves.
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
  clock_->advance(5s);
  EXPECT_EQ(elapsed.get(), WaitOutcome::Elapsed);
  auto kicked = wait(5s);
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
  // A kick wakes only who waits at that moment: kick until the wait has begun and ended.
  EXPECT_TRUE(eventually([&] {
    session_->kick();
    return kicked.wait_for(0s) == std::future_status::ready;
  }));
  EXPECT_EQ(kicked.get(), WaitOutcome::Kicked);
  rt::CancelToken token;
  auto cancelled = wait(5s, token);
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
  token.cancel();
  EXPECT_EQ(cancelled.get(), WaitOutcome::Cancelled);
}

TEST_F(ExecSessionTest, PolicyChanges) {
  using local_exec::PolicyChange;
  auto policy = [](std::string_view text) { return local_exec::ExecPolicy::from_value(json_of(text)).value(); };
  auto base = policy(R"({"exec_enabled":true,"exec_scope":"custom","exec_roots":["/a","/b"],"sensitive_paths_mode":"confirm"})");
  EXPECT_EQ(session_->on_policy_changed(base), PolicyChange::Unchanged) << "nothing applied yet";
  session_->set_applied_policy(base);

  std::vector<local_exec::SensitiveMode> hooked;
  session_->set_policy_hook([&](const local_exec::ExecPolicy& p) {
    hooked.push_back(p.sensitive_paths_mode);
    return std::vector<std::string>{};
  });
  auto deny = policy(R"({"exec_enabled":false,"exec_scope":"custom","exec_roots":["/a","/b"],"sensitive_paths_mode":"deny"})");
  // deny also turns exec_enabled off, but that difference is not taken over: the mode alone is
  // applied live, and since the applied policy now has it, the same policy a second time is
  // Unchanged.
  EXPECT_EQ(session_->on_policy_changed(deny), PolicyChange::AppliedLive);
  EXPECT_EQ(hooked, (std::vector{local_exec::SensitiveMode::Deny}));
  EXPECT_TRUE(session_->applied_policy()->exec_enabled) << "only the mode changed in the applied policy";
  EXPECT_EQ(session_->on_policy_changed(deny), PolicyChange::Unchanged);

  // Taken before the change, so that the signal set off by on_policy_changed() is not missed. The
  // same roots in another order count as a change that needs a new connection.
  auto reconnect = session_->reconnect_requests();
  auto reordered = policy(R"({"exec_enabled":true,"exec_scope":"custom","exec_roots":["/b","/a"],"sensitive_paths_mode":"deny"})");
  EXPECT_EQ(session_->on_policy_changed(reordered), PolicyChange::ReconnectRequested);
  // The coroutine reads its captures through the closure, which must outlive it.
  auto first_signal = [&]() -> boost::asio::awaitable<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto race = reconnect.next() || clock_->sleep(1s);
    auto r = co_await std::move(race);
    co_return r.index() == 0;
  };
  auto fired = rt::spawn_future(first_signal());
  EXPECT_TRUE(fired.get());
}

}  // namespace

namespace {

// The same session with the real runner and the login shell /bin/sh.
class ExecSessionShellTest : public ::testing::Test {
 protected:
  ExecSessionShellTest() {
    rt_.start();
    root_ = fs::canonical(tmp_.path());
    local_exec::ExecLimits limits;
    limits.kill_grace = 200ms;
    executor_ = local_exec::Executor::create(*local_exec::Roots::create({root_}), "/bin/sh",
                                             {{"PATH", "/usr/bin:/bin"}}, limits);
    session_ = ExecSession::create("s1", executor_, std::nullopt, 600s, clock_);
    // Counts job exits; the destructor waits until they equal jobs_, which start_job() raises. The
    // hook holds this, so it must not run once the fixture is gone, and it may run on another
    // thread, hence the atomic counter.
    executor_->set_bg_exit_hook(std::make_shared<const local_exec::BgExitHook>(
        [this](const std::string&, std::optional<std::int32_t>) { ++exits_; }));
  }
  ~ExecSessionShellTest() override {
    // Jobs end, and their waiters with them, before the runtime goes.
    executor_->kill_all_background();
    EXPECT_TRUE(eventually([&] { return exits_ == jobs_; }));
    rt_.shutdown();
  }
  std::uint64_t attach() {
    auto [tx, rx] = rt::channel<std::string>();
    frames_ = std::move(rx);
    auto id = session_->attach_with(std::move(tx), local_exec::ResumeSettings{600s, false});
    session_->set_state(ChannelState::Connected);
    return id;
  }
  std::string next_frame() {
    std::optional<std::string> got;
    EXPECT_TRUE(eventually([&] { return (got = frames_.try_pop()).has_value(); })) << "no frame";
    return got.value_or("");
  }
  void start_job(std::string_view id) {
    ++jobs_;
    ASSERT_TRUE(ExecSession::on_request(
        session_, json_of(R"({"request_id":")" + std::string(id) +
                     R"(","op":"exec","args":{"command":"sleep 600","run_in_background":true}})")));
  }

  rt::Runtime rt_{2, 2};
  testing_support::TempDir tmp_;
  fs::path root_;
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  std::shared_ptr<local_exec::Executor> executor_;
  std::shared_ptr<ExecSession> session_;
  rt::Receiver<std::string> frames_;
  int jobs_ = 0;
  std::atomic<int> exits_{0};
};

TEST_F(ExecSessionShellTest, ForegroundCommandStreamsThenAnswers) {
  attach();
  ASSERT_TRUE(ExecSession::on_request(session_, json_of(R"({"request_id":"r1","op":"exec","args":{"command":"printf hi; exit 3"}})")));
  EXPECT_EQ(next_frame(), R"({"type":"output","request_id":"r1","stream":"stdout","seq":0,"data":"hi"})");
  EXPECT_EQ(next_frame(), R"({"type":"result","request_id":"r1","ok":true,"exit_code":3,"stdout":"hi","stderr":"",)"
                          R"("timed_out":false,"truncated":false,"duration_ms":0,"cwd":")" + root_.string() + R"("})");

  ASSERT_TRUE(ExecSession::on_request(session_, json_of(R"({"request_id":"r2","op":"exec","args":{"command":"sleep 30"}})")));
  ASSERT_TRUE(eventually([&] { return session_->running() == 1 && !session_->log().empty(); }));
  ASSERT_TRUE(eventually([&] { return session_->cancel("r2"); }));
  EXPECT_EQ(next_frame(),
            R"({"type":"result","request_id":"r2","ok":false,"error":{"code":"cancelled","message":"已取消"},"duration_ms":0})");
}

TEST_F(ExecSessionShellTest, BackgroundJobsEndOnlyAfterAGraceWithoutAttach) {
  auto first = attach();
  start_job("r1");
  // The request ends as soon as the job has started, with the job's background_id in its answer;
  // the job itself goes on and is seen through running_background().
  EXPECT_NE(next_frame().find(R"("background_id":"bg1")"), std::string::npos);
  ASSERT_EQ(executor_->running_background(), 1u);

  // A new attach within the grace keeps the job.
  session_->detach(first);
  // The detach starts a 600 s timer on clock_. The test waits until it sleeps, or the advance
  // below would come too early to count. Because of the attach in between, the end of those 600 s
  // leaves the job running.
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
  auto second = attach();
  clock_->advance(600s);
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 0; }));
  EXPECT_EQ(executor_->running_background(), 1u);

  session_->detach(second);
  // A new detach starts the full grace afresh: at 599 s the job still runs, and the last second
  // ends it. The test waits for the exit hook before it checks that no job is left.
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
  clock_->advance(599s);
  EXPECT_EQ(executor_->running_background(), 1u);
  clock_->advance(1s);
  EXPECT_TRUE(eventually([&] { return exits_ == 1; }));
  EXPECT_EQ(executor_->running_background(), 0u);
}

}  // namespace
