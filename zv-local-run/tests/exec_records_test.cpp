// Exec records from finished, background and refused requests, the bounded queue, and the
// reporter's batches, wake-up, status changes and jittered retries on a manual clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "device_mux/mux_options.h"
#include "eventually.h"
#include "json/parse.h"
#include "json/write.h"
#include "local_exec/records/exec_records.h"
#include "rt/runtime.h"

namespace {

using namespace std::chrono_literals;
using local_exec::ExecRecord;
using local_exec::ExecRecords;
using local_exec::ExecStatus;
using local_exec::RequestState;
using testing_support::eventually;

// Follows a record from the end of a request to the body the reporter posts. A session's recorder
// turns request states into records, masks and shortens their text and puts them in a shared
// queue; the reporter takes batches from that queue, posts them and returns them to it when a post
// fails. The recorder tests read the queue directly, while the reporter tests run the task against
// a scripted poster. All of them share one manual clock, and the reporter has to be asleep on it
// before a test moves it, or the step would be lost.
constexpr std::int64_t kStart = 1'767'323'045'678;  // 2026-01-02T03:04:05.678Z

// Every state starts at kStart and lasts 1500 ms, so a record made from it ends at 03:04:07.178.
RequestState state(std::string op, std::string status, std::optional<std::int64_t> exit = {}) {
  RequestState s;
  s.request_id = "r1";
  s.op = std::move(op);
  s.summary = "summary";
  s.status = std::move(status);
  s.exit_code = exit;
  s.started_ms = kStart;
  s.duration_ms = 1500;
  return s;
}

// Counts characters, not bytes: a UTF-8 byte of the form 10xxxxxx continues a character and is
// skipped, so a three-byte character counts once.
std::size_t chars(std::string_view utf8) {
  return std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

std::vector<std::string> texts(const std::vector<ExecRecord>& batch) {
  std::vector<std::string> out;
  for (const auto& r : batch) out.push_back(json::to_string(r.serialize()));
  return out;
}

class ExecRecordsTest : public ::testing::Test {
 protected:
  // Ten seconds past kStart, so a time taken from the clock cannot be mistaken for one taken from
  // the request.
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>(kStart + 10'000);
  std::shared_ptr<ExecRecords> records_ = ExecRecords::create(clock_);
  const std::string rid_ = device_mux::helper_instance_id() + ".r1";
};

TEST_F(ExecRecordsTest, FinishedRequests) {
  auto rec = records_->session("s1", {});
  // The request itself went well, but a command that exits with 2 is recorded as failed.
  rec->finished(state("exec", "ok", 2), "/work", std::nullopt);
  rec->finished(state("read", "ok"), "/work", std::nullopt);
  auto denied = state("write", "failed");
  denied.error_code = "path_denied";
  rec->finished(denied, std::nullopt, std::nullopt);
  // Asking for a job's output leaves no record, so four calls give three records.
  rec->finished(state("bash_output", "ok"), std::nullopt, std::nullopt);
  auto batch = texts(records_->take_batch());
  ASSERT_EQ(batch.size(), 3u);
  // "hi_", 32 characters and ".r1": the instance id in front keeps equal request ids of different
  // helper processes apart.
  EXPECT_TRUE(rid_.starts_with("hi_") && rid_.size() == 3 + 32 + 3);
  EXPECT_EQ(batch[0], R"({"record_id":")" + rid_ +
                          R"(","session_id":"s1","request_id":"r1","op":"exec","channel_role":"exec","summary":"summary",)"
                          R"("cwd":"/work","result":"failed","exit_code":2,"started_at":"2026-01-02T03:04:05.678Z",)"
                          R"("ended_at":"2026-01-02T03:04:07.178Z"})");
  // The read was given /work too, but its record leaves the folder out.
  EXPECT_EQ(batch[1].find("cwd"), std::string::npos);
  EXPECT_EQ(batch[1].find("exit_code"), std::string::npos);
  EXPECT_NE(batch[1].find(R"("result":"ok")"), std::string::npos);
  EXPECT_NE(batch[2].find(R"("result":"denied")"), std::string::npos);
}

TEST_F(ExecRecordsTest, SummaryAndCwdAreMaskedAndCut) {
  const std::string token = "ghp_" + std::string(24, 'A');
  auto rec = records_->session("s1", {"exec"});
  auto s = state("exec", "ok", 0);
  s.summary = "curl -H 'Authorization: token " + token + "' " + std::string(600, 'x');
  // With the token masked this is 3 + 5 + 1 + 5000 = 5009 characters, so the cut to 4096 falls
  // among the d's and the mask stays whole.
  rec->finished(s, "/w/" + token + "/" + std::string(5000, 'd'), std::nullopt);
  auto r = records_->take_batch().at(0);
  EXPECT_EQ(r.summary.find(token), std::string::npos);
  EXPECT_NE(r.summary.find("[已打码]"), std::string::npos);
  EXPECT_EQ(chars(r.summary), 500u);
  ASSERT_TRUE(r.cwd);
  EXPECT_TRUE(r.cwd->starts_with("/w/[已打码]/ddd"));
  EXPECT_EQ(chars(*r.cwd), 4096u);
  // The listed value has no token shape of its own; it is masked because the caller names it.
  EXPECT_EQ(exec_records::redact_output("pw=hunter2hunter2 ok", {"hunter2hunter2"}), "pw=[已打码] ok");
}

TEST_F(ExecRecordsTest, ResultWords) {
  // Each row is operation, status, exit code, error code and expected word. A nonzero exit code
  // matters for exec only, so read stays ok with 1, and of the failed edits just the one with the
  // code denied becomes denied.
  const std::tuple<const char*, const char*, std::optional<std::int64_t>, std::optional<std::string>, const char*> cases[] = {
      {"exec", "ok", 0, {}, "ok"},          {"exec", "ok", 1, {}, "failed"},       {"read", "ok", 1, {}, "ok"},
      {"exec", "running", {}, {}, "running"}, {"exec", "timed_out", {}, {}, "timeout"},
      {"grep", "cancelled", {}, {}, "cancelled"}, {"edit", "interrupted", {}, {}, "interrupted"},
      {"edit", "failed", {}, "denied", "denied"}, {"edit", "failed", {}, "not_found", "failed"},
  };
  for (const auto& [op, status, exit, code, want] : cases) {
    auto s = state(op, status, exit);
    s.error_code = code;
    EXPECT_EQ(local_exec::to_word(exec_records::result_of(s)), want) << op << " " << status;
  }
}

TEST_F(ExecRecordsTest, BackgroundJobsGiveARunningThenAFinalRecordUnderOneId) {
  auto rec = records_->session("s1", {"dispatch"});
  auto hook = rec->bg_exit_hook();
  auto running = state("exec", "ok", 0);
  // With a job id the request's success means only that the job was started, so the record says
  // running and leaves out the exit code and the end time.
  rec->finished(running, std::nullopt, "bg1");
  // The job's end is read from the clock: kStart + 10 s + 5 s gives the 03:04:20.678 expected
  // below.
  clock_->advance(5s);
  hook("bg1", 0);
  // The job ended before its request was recorded: one record, already final.
  hook("bg2", std::nullopt);
  // The early exit was kept until this call. It had no exit code, so the job counts as cancelled.
  rec->finished(running, std::nullopt, "bg2");
  auto batch = records_->take_batch();
  ASSERT_EQ(batch.size(), 3u);
  auto first = json::to_string(batch[0].serialize());
  EXPECT_NE(first.find(R"("channel_role":"dispatch")"), std::string::npos);
  EXPECT_NE(first.find(R"("result":"running","background":true)"), std::string::npos);
  EXPECT_EQ(first.find("ended_at"), std::string::npos);
  EXPECT_EQ(first.find("exit_code"), std::string::npos);
  // The shared id ties the final record to the running one.
  EXPECT_EQ(batch[1].record_id, batch[0].record_id);
  EXPECT_EQ(local_exec::to_word(batch[1].result), "ok");
  EXPECT_EQ(batch[1].exit_code, 0);
  EXPECT_EQ(batch[1].ended_at, "2026-01-02T03:04:20.678Z");
  EXPECT_EQ(local_exec::to_word(batch[2].result), "cancelled");
  EXPECT_FALSE(batch[2].exit_code);

  // The hook can outlive its recorder, since a job may end after its session; it must neither keep
  // the recorder alive nor touch it once it is gone.
  rec.reset();
  hook("bg3", 1);  // the recorder is gone: nothing happens
  EXPECT_EQ(records_->len(), 0u);
}

TEST_F(ExecRecordsTest, RefusedFramesAndRoles) {
  auto records = ExecRecords::create(clock_, {}, [](std::string_view op, const json::Value& args) {
    return std::string(op) + " " + json::to_string(args);
  });
  // exec wins although dispatch is listed first.
  auto rec = records->session("s1", {"dispatch", "exec"});
  EXPECT_EQ(rec->role(), "exec");
  rec->rejected(*json::parse(R"({"type":"request","request_id":"q9","op":"write","args":{"path":"a"}})"));
  rec->rejected(*json::parse(R"({"type":"request","request_id":"q10","op":"bash_output","args":{}})"));
  // A malformed frame is still recorded: a request id that is no string becomes empty, and
  // arguments that are no object become {}.
  rec->rejected(*json::parse(R"({"op":"read","request_id":5,"args":[1]})"));
  auto batch = records->take_batch();
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].request_id, "q9");
  EXPECT_EQ(batch[0].summary, R"(write {"path":"a"})");
  EXPECT_EQ(local_exec::to_word(batch[0].result), "denied");
  // A refused request never ran, so it starts and ends at the same moment.
  EXPECT_EQ(batch[0].started_at, batch[0].ended_at);
  EXPECT_EQ(batch[1].request_id, "");
  EXPECT_EQ(batch[1].summary, "read {}");
}

TEST_F(ExecRecordsTest, QueueKeepsTheNewestThousandAndRequeuesInFront) {
  for (int i = 0; i < 1001; ++i) {
    ExecRecord r;
    r.request_id = std::to_string(i);
    records_->push(r);
  }
  // Request 0, the oldest, made room for the last one.
  EXPECT_EQ(records_->len(), 1000u);
  auto batch = records_->take_batch();
  EXPECT_EQ(batch.front().request_id, "1");
  EXPECT_EQ(batch.size(), 100u);
  ExecRecord extra;
  records_->push(extra);
  // 900 left + 1 extra + 100 returned = 1001, one too many. The returned batch goes in front, so
  // its first record, 1, is dropped and 2 leads.
  records_->requeue(batch);
  EXPECT_EQ(records_->len(), 1000u);  // the oldest dropped again
  EXPECT_EQ(records_->take_batch().front().request_id, "2");
}

// The reporter against a recording poster whose answers the test scripts.
class ReporterTest : public ExecRecordsTest {
 protected:
  ReporterTest() : rt_(2, 1) { rt_.start(); }
  // The task posts through this object, so it has to finish before the members go. done_ is valid
  // only if start() ran.
  ~ReporterTest() override {
    cancel_.cancel();
    if (done_.valid()) done_.wait();
  }

  // The fixture comes in as a parameter because a coroutine keeps its parameters in its frame,
  // while the captures of a lambda stay in the lambda. Nothing is awaited under the lock, so it is
  // never held across a suspension.
  static boost::asio::awaitable<std::optional<std::string>> post(ReporterTest* self, json::Value body) {
    std::lock_guard lock(self->m_);
    self->bodies_.push_back(json::to_string(body));
    if (self->failures_ > 0) {
      --self->failures_;
      // A string is the error of a failed post; an empty optional means the post was accepted.
      co_return std::string("NETWORK");
    }
    co_return std::nullopt;
  }

  void start() {
    auto poster = [this](json::Value body) { return post(this, std::move(body)); };
    // The fixed 0.5 takes the chance out of the jitter, so the delays can be checked to the
    // millisecond.
    done_ = rt::spawn_future(ExecRecords::run(30s, records_, poster, cancel_, [] { return 0.5; }));
    ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
  }
  std::size_t posts() {
    std::lock_guard lock(m_);
    return bodies_.size();
  }
  std::vector<std::string> bodies() {
    std::lock_guard lock(m_);
    return bodies_;
  }
  void push(int n) {
    for (int i = 0; i < n; ++i) records_->push(ExecRecord{});
  }
  // Nothing is posted before `d` has passed on the clock, one post right then.
  void expect_post_after(std::chrono::milliseconds d) {
    // The reporter must have set its timer before the clock moves; otherwise it would start its
    // wait after the step and the post would come late.
    ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
    std::size_t before = posts();
    // Stops one millisecond short to show that the post is not early, then takes the last one.
    clock_->advance(d - 1ms);
    ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
    ASSERT_EQ(posts(), before) << "posted before " << d.count() << " ms";
    clock_->advance(1ms);
    ASSERT_TRUE(eventually([&] { return posts() == before + 1; })) << "no post after " << d.count() << " ms";
  }

  rt::Runtime rt_;
  rt::CancelToken cancel_;
  std::future<void> done_;
  std::mutex m_;
  std::vector<std::string> bodies_;
  int failures_ = 0;
};

TEST_F(ReporterTest, BacklogDrainsInBatchesOfHundredInOneCycle) {
  push(250);  // the wake-up of the 100th record waits for the reporter
  start();
  // 250 records go out as 100, 100 and 50 without the clock moving in between.
  ASSERT_TRUE(eventually([&] { return posts() == 3; }));
  auto sent = bodies();
  EXPECT_EQ(json::parse(sent[0])->find("records")->as_array().size(), 100u);
  EXPECT_EQ(json::parse(sent[2])->find("records")->as_array().size(), 50u);
  // No status source was set, so the body has no status field at all.
  EXPECT_FALSE(json::parse(sent[0])->find("status"));
  EXPECT_EQ(records_->len(), 0u);
  // Nothing new and no status: the next period posts nothing.
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
  clock_->advance(30s);
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
  EXPECT_EQ(posts(), 3u);
}

TEST_F(ReporterTest, HundredthRecordWakesTheReporterAndStatusChangesAreSent) {
  ExecStatus status{1, 0};
  std::mutex sm;
  // The reporter asks for the status from a runtime thread while the test changes it, hence a lock
  // of its own.
  records_->set_status([&] {
    std::lock_guard lock(sm);
    return status;
  });
  start();
  push(100);
  // The clock has not moved since start(), so this post comes from the hundredth record and not
  // from the period.
  ASSERT_TRUE(eventually([&] { return posts() == 1; }));
  EXPECT_NE(bodies()[0].find(R"(],"status":{"exec_channels":1,"background_processes":0}})"), std::string::npos);
  // The status changes once the reporter is back asleep, not while it drains.
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
  {
    std::lock_guard lock(sm);
    status = ExecStatus{1, 2};
  }
  expect_post_after(30s);
  // A changed status is reason enough to post, even with no records.
  EXPECT_EQ(bodies()[1], R"({"records":[],"status":{"exec_channels":1,"background_processes":2}})");
}

TEST_F(ReporterTest, FailuresRequeueAndBackOffUpToThePeriod) {
  // Six failures and then a success make seven posts: the first after the normal period, since
  // three records wake nobody, and six retries with growing waits that stop at 30 s.
  failures_ = 6;
  push(3);
  start();
  expect_post_after(30s);
  for (auto d : {1s, 2s, 5s, 10s, 30s, 30s}) expect_post_after(d);
  ASSERT_TRUE(eventually([&] { return records_->len() == 0; }));
  auto sent = bodies();
  // Equal bodies show that requeueing lost no record and kept their order.
  EXPECT_EQ(sent.front(), sent.back());  // the same batch every time
}

TEST_F(ReporterTest, CancellationEndsTheTask) {
  start();
  // Nobody advances the clock, so the sleeping task can end only through the cancellation; the
  // five seconds below are real time.
  cancel_.cancel();
  EXPECT_EQ(done_.wait_for(5s), std::future_status::ready);
}

}  // namespace
