// Through the real binary: what a cloud session's command starts ends when its owner ends (the
// job, the request, the session, the helper), also a child that left its group and session or
// one that ignores SIGTERM; after a SIGKILL of the helper the next run ends it.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "channel_e2e.h"
#include "process_table.h"
#include "resident_memory.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::sleeping;

// A setsid child in a session of its own and a child that ignores SIGTERM, both "sleep M".
std::string leavers(const std::string& m) {
  return "setsid sleep " + m + " & (trap '' TERM; exec sleep " + m + ") & ";
}

// Within the grace the owner's end gives (3 s), with room for a loaded machine.
constexpr auto kGone = 5s;

class Lifetimes : public channel_e2e::ChannelE2E {
 public:
  // For the table of the ways a job ends.
  using ChannelE2E::d_;
  using ChannelE2E::home_;
  using ChannelE2E::peer_;
  using ChannelE2E::result_of;
  using ChannelE2E::server_;
  using ChannelE2E::tmp_;

 protected:
  std::string marker() { return "600." + std::to_string(::getpid()) + std::to_string(++markers_); }
  void start_job(const std::string& m) {
    peer_->send_text(R"({"type":"request","request_id":"bg","op":"exec","args":{"command":")" + leavers(m) +
                     R"(wait","run_in_background":true}})");
    ASSERT_NE(result_of("bg").find(R"("ok":true)"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return sleeping(m) == 2; }, 10s));
  }
  int markers_ = 0;
};

struct JobEnd {
  const char* name;
  void (*end)(Lifetimes& t);
};

class JobEnds : public Lifetimes, public ::testing::WithParamInterface<JobEnd> {};

TEST_P(JobEnds, NothingAJobStartedOutlivesIt) {
  open();
  const std::string m = marker();
  start_job(m);
  GetParam().end(*this);
  EXPECT_TRUE(eventually([&] { return sleeping(m) == 0; }, kGone)) << sleeping(m) << " left";
}

INSTANTIATE_TEST_SUITE_P(
    Owners, JobEnds,
    ::testing::Values(
        JobEnd{"kill_shell",
               [](Lifetimes& t) {
                 t.peer_->send_text(
                     R"({"type":"request","request_id":"k","op":"kill_shell","args":{"background_id":"bg1"}})");
                 EXPECT_NE(t.result_of("k").find(R"("status":"killed")"), std::string::npos);
               }},
        JobEnd{"cancel",
               [](Lifetimes& t) {
                 EXPECT_TRUE(t.d_->call("local_exec.cancel", R"({"session_id":"s1","kill_background":true})")
                                 .starts_with(R"({"result":)"));
               }},
        JobEnd{"revoke",
               [](Lifetimes& t) {
                 EXPECT_TRUE(t.d_->call("local_exec.revoke", R"({"session_id":"s1"})").starts_with(R"({"result":)"));
               }},
        JobEnd{"end_of_input",
               [](Lifetimes& t) {
                 t.d_->process().close_stdin();
                 EXPECT_EQ(t.d_->process().wait(), 0);
               }},
        JobEnd{"sigkill_then_next_run",
               [](Lifetimes& t) {
                 t.d_->process().signal(SIGKILL);
                 EXPECT_TRUE(t.d_->process().wait().has_value());
                 // The helper could end nothing: its leftovers wait for the next run's reaping.
                 t.d_ = std::make_unique<testing_support::Desktop>(
                     std::map<std::string, std::string>{{"HOME", t.home_.string()}});
                 t.d_->init(t.tmp_.path() / "data", t.server_.base_url());
               }}),
    [](const auto& info) { return std::string(info.param.name); });

// A foreground command's leftovers end with its request, whether it finished or was cancelled.
TEST_F(Lifetimes, NothingAForegroundCommandStartedOutlivesItsRequest) {
  open();
  const std::string done = marker();
  peer_->send_text(R"({"type":"request","request_id":"f1","op":"exec","args":{"command":")" + leavers(done) +
                   R"(echo started"}})");
  EXPECT_NE(result_of("f1").find("started"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return sleeping(done) == 0; }, kGone)) << sleeping(done) << " left";

  const std::string cancelled = marker();
  peer_->send_text(R"({"type":"request","request_id":"f2","op":"exec","args":{"command":")" + leavers(cancelled) +
                   R"(sleep 30"}})");
  ASSERT_TRUE(eventually([&] { return sleeping(cancelled) == 2; }, 10s));
  peer_->send_text(R"({"type":"cancel","request_id":"f2"})");
  EXPECT_NE(result_of("f2"), "none");
  EXPECT_TRUE(eventually([&] { return sleeping(cancelled) == 0; }, kGone)) << sleeping(cancelled) << " left";
}

// The keeper above an MCP program ends what the program left, while it lives; a program that
// kills its keeper leaves its setsid child to the helper, which ends it all the same.
TEST_F(Lifetimes, AnMcpProgramThatKillsItsKeeperLeavesNothing) {
  welcome_ = R"({"type":"welcome","protocol":"zv-exec/2"})";
  open();
  const std::string m = marker();
  const std::filesystem::path go = tmp_.path() / "go";
  const std::string script = "setsid sleep " + m + " & while [ ! -e " + go.string() +
                             " ]; do sleep 0.05; done; kill -9 $PPID; exec sleep 30";
  peer_->send_text(R"({"type":"mcp_open","stream_id":"k","source":"shared","name":"x","mcp":{"transport":"stdio",)"
                   R"("command":"/bin/sh","args":["-c",")" + script + R"("]}})");
  ASSERT_TRUE(eventually([&] { return sleeping(m) == 1; }, 10s)) << d_->process().stderr_text();
  testing_support::write_file(go, "");
  EXPECT_TRUE(eventually([&] { return sleeping(m) == 0; }, kGone)) << sleeping(m) << " left";
}

// A finished job keeps only what a read of it can still show: 80 jobs that printed 2 MB each
// hold the helper's memory no more than a few MiB once they ended.
TEST_F(Lifetimes, FinishedJobsKeepOnlyWhatAReadCanShow) {
  open();
  const long before = testing_support::resident_kib(d_->process().pid());
  constexpr int kJobs = 80;
  for (int i = 0; i < kJobs; ++i) {
    const std::string id = "j" + std::to_string(i);
    peer_->send_text(R"({"type":"request","request_id":")" + id +
                     R"(","op":"exec","args":{"command":"head -c 2000000 /dev/zero | tr '\\0' x",)"
                     R"("run_in_background":true}})");
    ASSERT_NE(result_of(id).find(R"("ok":true)"), std::string::npos);
  }
  // None of them read: all they printed waits for a read that can show 30,000 characters.
  std::string status;
  ASSERT_TRUE(eventually(
      [&] {
        status = d_->call("local_exec.status", R"({"session_id":"s1"})");
        return status.find(R"("background":0)") != std::string::npos;
      },
      60s))
      << status.substr(0, 300);
  // The last pipes may still be read to their ends. The bound holds for the plain helper.
  if (!testing_support::kSanitized) {
    long after = 0;
    EXPECT_TRUE(eventually([&] { return (after = testing_support::resident_kib(d_->process().pid())) < before + 64 * 1024; }, 10s))
        << "KiB before " << before << ", after " << after;
  }
  peer_->send_text(R"({"type":"request","request_id":"o","op":"bash_output","args":{"background_id":"bg80"}})");
  const std::string read = result_of("o");
  EXPECT_NE(read.find(std::string(30'000, 'x') + "\\n…（已截断，共 2000000 字符）"), std::string::npos)
      << read.substr(0, 200);
}

}  // namespace
