// The handoff registry over the loopback fake server, with a stand-in harness, real local runs
// and a manual clock, signed in as "u1" on the registered device "d1".
#pragma once

#include <fstream>

#include "devices_test_support.h"
#include "handoff/handoffs.h"
#include "harness/local_harness.h"
#include "local_runs/local_runs.h"
#include "temp_dir.h"

namespace handoff_test {

using namespace devices_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Stands in for the agent's harness: a session directory, a scripted end of turn, and a record
// of imports and stops.
class FakeHarness : public harness::LocalHarness {
 public:
  void bind(std::shared_ptr<local_runs::EventSink>) override {}
  boost::asio::awaitable<harness::HarnessResult<void>> deliver_message(local_runs::ClientMessage,
                                                                       harness::BeforeHandOver before) override {
    // The hook runs to its end before delivery reports success, but its verdict is dropped, so a
    // refusing check does not make this harness fail. An empty hook is allowed and skipped.
    if (before) {
      auto checking = before();
      (void)co_await std::move(checking);
    }
    co_return harness::HarnessResult<void>();
  }
  boost::asio::awaitable<harness::HarnessResult<void>> resolve_approval(local_runs::AnswerApprovalArgs) override {
    co_return harness::HarnessResult<void>();
  }
  std::optional<fs::path> session_dir(const std::string& harness, const fs::path&) override {
    // Only "claude_code" has a session folder here. Another harness name yields nullopt, which
    // lets a test take the path where there is no transcript to hand over.
    if (harness != "claude_code") return std::nullopt;
    return dir;
  }
  boost::asio::awaitable<harness::HarnessResult<void>> import_and_resume(std::string id, handoff::SessionBundle,
                                                                         fs::path) override {
    record("import " + id);
    co_return harness::HarnessResult<void>();
  }
  boost::asio::awaitable<harness::HarnessResult<harness::SessionExport>> finish_turn(std::string) override {
    co_return report;
  }
  boost::asio::awaitable<void> stop(std::string id) override {
    record("stop " + id);
    co_return;
  }
  // Returns a copy taken under the lock, so a test can look at the calls while a coroutine may
  // still be recording one.
  std::vector<std::string> calls() {
    std::lock_guard lock(m_);
    return calls_;
  }

  fs::path dir;
  // What finish_turn answers. It starts as the no_harness error, so a test that needs a successful
  // export must assign one before the drive begins.
  harness::HarnessResult<harness::SessionExport> report = std::unexpected(harness::HarnessError::no_harness());

 private:
  void record(std::string c) {
    std::lock_guard lock(m_);
    calls_.push_back(std::move(c));
  }
  std::mutex m_;
  std::vector<std::string> calls_;
};

// The strings are spliced in without escaping, and extra lands just before the closing brace, so
// it must bring its own leading comma, as in ,"k":1.
inline std::string handoff_json(const std::string& side, const std::string& status, const std::string& extra = "") {
  return R"({"handoff_id":"H1","session_id":"S1","from_side":"x","to_side":")" + side + R"(","status":")" + status +
         R"(","cloud_workdir":"/cloud/w")" + extra + "}";
}

class HandoffFixture : public DevicesFixture {
 protected:
  HandoffFixture() {
    put("sync_device:u1", "d1");
    harness_->dir = tmp_ / "sessions";
    auto [rtx, rrx] = rt::channel<local_runs::LocalRunEvent>();
    // Held by the fixture so that the run channel keeps its receiving end for the whole test,
    // though the helpers below read only events_.
    run_events_ = std::make_shared<rt::Receiver<local_runs::LocalRunEvent>>(std::move(rrx));
    runs_ = local_runs::LocalRuns::create(zv_, store_, harness_, rtx, {}, "cd-1", "1.2.3", clock_);
    auto [tx, rx] = rt::channel<handoff::HandoffEvent>();
    events_ = std::make_shared<rt::Receiver<handoff::HandoffEvent>>(std::move(rx));
    handoffs_ = handoff::Handoffs::create(zv_, store_, devices_, harness_, runs_, tx, clock_);
    server_.on("GET", "/v1/sessions/S1", Reply::json(200, R"({"id":"S1","standalone":true,"control_side":"local","control_epoch":3})"));
  }
  // The statuses of the views shown so far, repeats folded.
  std::vector<std::string> statuses() {
    // Takes what is queued without waiting, and adds to what earlier calls found, so the result is
    // the whole history. Only neighbours are folded: a, a, b, a becomes a, b, a.
    while (auto e = events_->try_pop()) {
      auto* u = std::get_if<handoff::HandoffEvent::Updated>(&e->variant);
      if (!u) continue;
      shown_.push_back(u->handoff);
      if (statuses_.empty() || statuses_.back() != u->handoff.status) statuses_.push_back(u->handoff.status);
    }
    return statuses_;
  }
  // Drives the handoff to its end, moving the clock whenever the drive sleeps.
  void drive(const std::string& side) {
    handoffs_->spawn_drive("H1", "S1", side);
    EXPECT_TRUE(eventually([&] {
      // Time moves in steps of 2 seconds, and only while something sleeps on the clock, so work
      // between two sleeps sees no jump. The 20 seconds are the limit on the polling itself.
      if (clock_->sleepers() > 0) clock_->advance(2'000ms);
      return !handoffs_->driving("H1");
    }, 20s));
    // Drains the views sent up to the end of the drive, so that shown_ and statuses_ are complete
    // for the test.
    statuses();
  }
  std::vector<testing_support::RecordedRequest> to(const std::string& method, const std::string& path) {
    std::vector<testing_support::RecordedRequest> out;
    for (const auto& r : server_.requests()) {
      if (r.method == method && r.path() == path) out.push_back(r);
    }
    return out;
  }

  testing_support::TempDir tmp_;
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  std::shared_ptr<FakeHarness> harness_ = std::make_shared<FakeHarness>();
  std::shared_ptr<local_runs::LocalRuns> runs_;
  std::shared_ptr<handoff::Handoffs> handoffs_;
  std::shared_ptr<rt::Receiver<handoff::HandoffEvent>> events_;
  std::shared_ptr<rt::Receiver<local_runs::LocalRunEvent>> run_events_;
  std::vector<std::string> statuses_;
  // Holds every view, repeats included, so its indexes do not line up with those of statuses_.
  std::vector<handoff::HandoffView> shown_;
};

}  // namespace handoff_test
