// Through the real binary: what a cloud session's command starts ends when its owner ends (the
// job, a stopped request, the session, the helper), also a child that left its group and
// session or one that ignores SIGTERM; after a SIGKILL of the helper the next run ends it. What
// a command leaves when it ends on its own is its session's, and what the session's jobs and
// kept results hold stays within its bounds however many they are.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// What ordinary commands leave running when they end on their own, each as users start it: a
// program's detached child (as monorepo tools start their daemon), ssh-agent, gpg-agent, a
// setsid server and `nohup … &`. Those whose program this computer lacks are left out.
class Daemons {
 public:
  explicit Daemons(const std::string& m) {
    std::string tmpl = "/tmp/zv-daemons-XXXXXX";  // short: socket paths have a limit
    dir_ = ::mkdtemp(tmpl.data());
    const std::string d = dir_.string();
    if (found("node")) {
      add("node", "node -e \\\"require('child_process').spawn('sleep', ['" + m + "1'], "
                  "{detached: true, stdio: 'ignore'}).unref()\\\"",
          [m] { return sleeping(m + "1") == 1; });
    }
    if (found("ssh-agent")) {
      add("ssh-agent", "eval $(ssh-agent -a " + d + "/agent.sock) >/dev/null",
          [d] { return testing_support::running_with("ssh-agent -a " + d + "/agent.sock") == 1; });
    }
    if (found("gpgconf") && found("gpg-agent")) {
      add("gpg-agent", "GNUPGHOME=" + d + " gpgconf --launch gpg-agent",
          [d] { return testing_support::running_with("--homedir " + d + " ") == 1; });
    }
    add("setsid", "setsid sh -c 'while :; do echo >> " + beats() + "; sleep 0.1; done' >/dev/null 2>&1 &",
        [this] { return testing_support::running_with("echo >> " + beats()) >= 1; });
    add("nohup", "nohup sleep " + m + "2 &", [m] { return sleeping(m + "2") == 1; });
  }
  ~Daemons() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  struct Daemon {
    std::string name;
    std::string command;
    std::function<bool()> alive;
  };
  const std::vector<Daemon>& all() const { return all_; }
  std::string running() const {
    std::string out;
    for (const auto& d : all_) out += d.alive() ? d.name + " " : "";
    return out;
  }
  // Beats of the setsid server, one each tenth of a second while it runs.
  std::size_t beats_so_far() const {
    std::ifstream in(beats());
    return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
  }

 private:
  static bool found(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
      if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    }
    std::cerr << program << " is missing here: its case is left out\n";
    return false;
  }
  void add(std::string name, std::string command, std::function<bool()> alive) {
    all_.push_back({std::move(name), std::move(command), std::move(alive)});
  }
  std::string beats() const { return (dir_ / "beats").string(); }
  std::filesystem::path dir_;
  std::vector<Daemon> all_;
};

struct SessionEnd {
  const char* name;
  void (*end)(Lifetimes& t);
};

class SessionEnds : public Lifetimes, public ::testing::WithParamInterface<SessionEnd> {};

// They outlive their commands, later commands and the reaper's rounds, and end with the session.
TEST_P(SessionEnds, WhatACommandLeavesRunningLivesUntilItsSessionEnds) {
  open();
  Daemons daemons(marker());
  int n = 0;
  for (const auto& d : daemons.all()) {
    const std::string id = "d" + std::to_string(++n);
    peer_->send_text(R"({"type":"request","request_id":")" + id + R"(","op":"exec","args":{"command":")" + d.command +
                     R"("}})");
    const std::string r = result_of(id);
    EXPECT_NE(r.find(R"("exit_code":0)"), std::string::npos) << d.name << ": " << r;
  }
  peer_->send_text(R"({"type":"request","request_id":"later","op":"exec","args":{"command":"true"}})");
  EXPECT_NE(result_of("later"), "none");
  const std::size_t seen = daemons.beats_so_far();
  ASSERT_TRUE(eventually([&] { return daemons.beats_so_far() >= seen + 10; }, 10s)) << "a second of beats";
  for (const auto& d : daemons.all()) EXPECT_TRUE(d.alive()) << d.name << " was ended with its command";

  GetParam().end(*this);
  EXPECT_TRUE(eventually([&] { return daemons.running().empty(); }, kGone)) << daemons.running() << "left";
}

INSTANTIATE_TEST_SUITE_P(
    Leftovers, SessionEnds,
    ::testing::Values(
        SessionEnd{"revoke",
                   [](Lifetimes& t) {
                     EXPECT_TRUE(t.d_->call("local_exec.revoke", R"({"session_id":"s1"})").starts_with(R"({"result":)"));
                   }},
        SessionEnd{"cancel_with_background",
                   [](Lifetimes& t) {
                     EXPECT_TRUE(t.d_->call("local_exec.cancel", R"({"session_id":"s1","kill_background":true})")
                                     .starts_with(R"({"result":)"));
                   }},
        SessionEnd{"session_gone", [](Lifetimes& t) { t.peer_->close(4404, "session gone"); }},
        SessionEnd{"end_of_input",
                   [](Lifetimes& t) {
                     t.d_->process().close_stdin();
                     EXPECT_EQ(t.d_->process().wait(), 0);
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// A command that is stopped ends all it started, a setsid child and one that ignores SIGTERM.
TEST_F(Lifetimes, AStoppedCommandLeavesNothingRunning) {
  open();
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
  // The note counts what was left to read: all of it, unless jobs running at the same time
  // filled the session's bound and the oldest part went.
  const std::string shown = std::string(30'000, 'x') + "\\n…（已截断，共 ";
  const auto at = read.find(shown);
  ASSERT_NE(at, std::string::npos) << read.substr(0, 200);
  const long left = std::atol(read.c_str() + at + shown.size());
  EXPECT_GT(left, 30'000);
  EXPECT_LE(left, 2'000'000);
}

// What a session's jobs or kept results may grow the helper by (a bound of 16 MiB of text, with
// the allocator's own room), and by how much more when they are many more. Unbounded, 48 jobs
// and 300 results grew it by 93 and 116 MiB, and twice or three times as many by 45 and 71 more.
constexpr long kMostMib = 56;
constexpr long kMostRiseMib = 20;

// The helper's growth since `before`, in MiB, once it is below `most` (the last pipes may
// still be read to their ends and freed buffers go back a little later), or after 10 s.
long growth_mib(pid_t pid, long before_kib, long most) {
  long growth = 0;
  eventually([&] { return (growth = (testing_support::resident_kib(pid) - before_kib) / 1024) < most; }, 10s);
  return growth;
}

// Runs `more(from, to)` up to `few`, then up to `many`: the helper grows by less than kMostMib
// in all, and by less than kMostRiseMib from the few to the many. The bounds hold for the plain
// helper: a sanitizer's allocator swells every size.
template <typename More>
void expect_flat_growth(pid_t helper, const char* what, int few, int many, More more) {
  const long before = testing_support::resident_kib(helper);
  more(0, few);
  const long at_few = growth_mib(helper, before, kMostMib);
  more(few, many);
  const long at_many = growth_mib(helper, before, std::min(kMostMib, at_few + kMostRiseMib));
  if (testing_support::kSanitized) return;
  EXPECT_LT(at_many, kMostMib) << "MiB for " << many << " " << what << " (" << at_few << " for " << few << ")";
  EXPECT_LT(at_many - at_few, kMostRiseMib) << "MiB more for " << many << " " << what << " than for " << few;
}

// 48 running jobs that each printed 1.9 MB hold no more than the session's bound together, the
// same with 48 as with 24, and each still shows its newest output.
TEST_F(Lifetimes, ManyRunningJobsHoldTheirOutputWithinTheSessionsBound) {
  open();
  const std::filesystem::path done = tmp_.path() / "done";
  std::filesystem::create_directories(done);
  auto start = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      const std::string id = "j" + std::to_string(i);
      peer_->send_text(R"({"type":"request","request_id":")" + id +
                       R"(","op":"exec","args":{"command":"head -c 1900000 /dev/zero | tr '\\0' x; touch )" +
                       (done / std::to_string(i)).string() + R"(; exec sleep 600","run_in_background":true}})");
      ASSERT_NE(result_of(id).find(R"("ok":true)"), std::string::npos);
    }
    ASSERT_TRUE(eventually(
        [&] { return std::distance(std::filesystem::directory_iterator(done), std::filesystem::directory_iterator()) == to; },
        60s));
  };
  expect_flat_growth(d_->process().pid(), "jobs", 24, 48, start);
  peer_->send_text(R"({"type":"request","request_id":"o","op":"bash_output","args":{"background_id":"bg48"}})");
  const std::string read = result_of("o");
  EXPECT_NE(read.find(R"("status":"running","output":"xxxxxxxxxx)"), std::string::npos) << read.substr(0, 200);
}

// 300 results of control characters (each six bytes once escaped, over 360 KB a result) hold
// no more than the session's bound, the same with 300 as with 100; the oldest went first, and a
// query for one of them answers as for an expired one.
TEST_F(Lifetimes, ManyLargeResultsAreKeptWithinTheSessionsBound) {
  open();
  auto run = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      const std::string id = "r" + std::to_string(i);
      peer_->send_text(R"({"type":"request","request_id":")" + id +
                       R"(","op":"exec","args":{"command":"head -c 40000 /dev/zero | tr '\\0' '\\1'; )"
                       R"(head -c 40000 /dev/zero | tr '\\0' '\\1' >&2"}})");
      ASSERT_NE(result_of(id).find(R"("truncated":true)"), std::string::npos) << id;
    }
  };
  // A sanitized helper escapes too slowly for 300 in a test's time; 60 still pass the bound.
  const int many = testing_support::kSanitized ? 60 : 300;
  const std::string last = "r" + std::to_string(many - 1);
  expect_flat_growth(d_->process().pid(), "results", many / 3, many, run);
  peer_->send_text(R"({"type":"query","request_ids":["r0",")" + last + R"("]})");
  std::string states;
  while (std::count(states.begin(), states.end(), '\n') < 2) {
    auto m = peer_->next(30s);
    ASSERT_TRUE(m) << states;
    if (m->data.find(R"("type":"request_state")") != std::string::npos) states += m->data + "\n";
  }
  EXPECT_EQ(states, R"({"type":"request_state","request_id":"r0","status":"unknown"})"
                    "\n"
                    R"({"type":"request_state","request_id":")" + last + R"(","status":"done"})"
                    "\n");
}

}  // namespace
