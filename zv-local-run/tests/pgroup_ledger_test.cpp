// The process-group ledger: run directory names, records, and which processes left by ended
// runs are terminated (and which are left alone).

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "eventually.h"
#include "pgroup/ledger.h"
#include "proc/child.h"
#include "proc/lifetimes.h"
#include "process_table.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::write_file;

std::uint64_t now_secs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

class LedgerTest : public ::testing::Test {
 protected:
  LedgerTest() : rt_(2, 1) { rt_.start(); }
  ~LedgerTest() override {
    for (auto& c : children_) {
      c.signal_group(SIGKILL);
      rt::block_on(c.wait());
    }
  }

  // A process group of its own running `script`, carrying `mark` when one is given; its
  // leader's pid.
  std::uint32_t group(const std::string& script, const std::string& mark = {}) {
    proc::Command c;
    // The helper gives every child its own owner's mark: another mark is set past it, by env.
    c.program = "/usr/bin/env";
    if (!mark.empty()) c.args.push_back(std::string(proc::kOwnerVar) + "=" + mark);
    c.args.insert(c.args.end(), {"/bin/sh", "-c", script});
    c.out = proc::Stdio::Null;
    auto child = proc::Child::spawn(c);
    EXPECT_TRUE(child.has_value());
    children_.push_back(std::move(*child));
    return static_cast<std::uint32_t>(children_.back().pid());
  }
  bool group_alive(std::uint32_t pgid) { return ::killpg(static_cast<pid_t>(pgid), 0) == 0; }
  // Whether the leader was ended by a signal (as reaped by its child handle).
  std::optional<int> ended_by(std::uint32_t pid) {
    for (auto& c : children_) {
      if (static_cast<std::uint32_t>(c.pid()) == pid) {
        auto status = rt::block_on(rt::with_timeout(5000ms, c.wait()));
        return status ? status->signal() : std::nullopt;
      }
    }
    return std::nullopt;
  }
  // The mark of an ended run of this test alone: every test process of the suite scans the
  // whole computer, so two tests must never share one.
  static std::string run_mark(const std::string& name) { return name + std::to_string(::getpid()); }
  static void record(const fs::path& run, std::uint32_t pgid, const std::string& boot, const std::string& start,
                     std::uint64_t at) {
    write_file(run / std::to_string(pgid), boot + "\n" + start + "\n" + std::to_string(at) + "\n");
  }

  rt::Runtime rt_;
  testing_support::TempDir tmp_;
  std::vector<proc::Child> children_;
};

TEST_F(LedgerTest, RunDirectoriesAndRecords) {
  auto a = pgroup::Ledger::open(tmp_ / "pg");
  auto b = pgroup::Ledger::open(tmp_ / "pg");
  ASSERT_TRUE(a && b);
  std::string start = *pgroup::start_time(static_cast<std::uint32_t>(::getpid()));
  ASSERT_EQ(start.size() - start.find('.'), 7u);  // six microsecond digits
  std::replace(start.begin(), start.end(), '.', '_');
  std::string base = std::to_string(::getpid()) + "-" + start;
  std::string an = a->dir().filename().string(), bn = b->dir().filename().string();
  ASSERT_TRUE(an.starts_with(base));
  std::uint64_t n = an == base ? 0 : std::stoull(an.substr(base.size() + 1));
  EXPECT_EQ(bn, base + "-" + std::to_string(n + 1));
  EXPECT_TRUE(fs::exists(a->dir() / ".lock"));
  EXPECT_EQ(pgroup::lock_dir(a->dir()), -1);  // held, also against this process

  auto pid = group("sleep 30");
  auto path = a->track(pid);
  ASSERT_TRUE(path);
  std::ifstream in(*path);
  std::string boot, leader, at;
  std::getline(in, boot);
  std::getline(in, leader);
  std::getline(in, at);
  EXPECT_EQ(boot, *pgroup::boot_identity());
  EXPECT_EQ(leader, *pgroup::start_time(pid));
  EXPECT_LE(now_secs() - std::stoull(at), 5u);
  EXPECT_FALSE(a->track(999'999'999));  // no such process: nothing recorded
}

// A run that is gone is found by the mark its processes carry, wherever they went (another
// group, another session, another parent), and nothing else is touched: not a stranger whose
// group took a recorded number, not a live run, not a run of another boot, not this run.
TEST_F(LedgerTest, ReapsWhatCarriesAnEndedRunsMark) {
  auto self = pgroup::Ledger::open(tmp_ / "pg");
  ASSERT_TRUE(self);
  const std::string boot = *self->boot();
  const fs::path dead = tmp_ / "pg" / "1-1_000000", live = tmp_ / "pg" / "2-2_000000",
                 other_boot = tmp_ / "pg" / "3-3_000000";
  write_file(dead / "mark", run_mark("deadrun") + "\n" + boot + "\n");
  write_file(live / "mark", run_mark("liverun") + "\n" + boot + "\n");
  write_file(other_boot / "mark", run_mark("oldrun") + "\nanother-boot\n");
  int live_lock = pgroup::lock_dir(live);
  ASSERT_GE(live_lock, 0);

  const std::string away = "30." + std::to_string(::getpid()) + "1";
  auto fresh = group("sleep 30", run_mark("deadrun") + ".1");
  // The leader goes at once; its setsid child is in a session of its own under another parent.
  auto escaped = group("setsid sleep " + away + " & exit 0", run_mark("deadrun") + ".2");
  ASSERT_TRUE(ended_by(escaped) == std::nullopt);
  ASSERT_TRUE(testing_support::eventually([&] { return testing_support::sleeping(away) == 1; }));
  // Strangers under recorded numbers: a group of the same kind, and one whose leader is gone
  // while its member runs.
  auto stranger = group("sleep 30");
  auto orphaned = group("sleep 30 & exit 0");
  ASSERT_TRUE(ended_by(orphaned) == std::nullopt);
  ASSERT_TRUE(group_alive(orphaned));
  auto in_live = group("sleep 30", run_mark("liverun") + ".1"), old = group("sleep 30", run_mark("oldrun") + ".1"),
       own = group("sleep 30", proc::instance() + ".1");
  for (auto p : {fresh, stranger, orphaned}) {
    record(dead, p, boot, pgroup::start_time(p).value_or("5.000000"), now_secs());
  }
  record(live, in_live, boot, *pgroup::start_time(in_live), now_secs());
  self->track(own);

  EXPECT_EQ(self->reap_others(3s), 2u);
  EXPECT_EQ(ended_by(fresh), SIGTERM);
  EXPECT_TRUE(testing_support::eventually([&] { return testing_support::sleeping(away) == 0; }));
  for (auto p : {stranger, orphaned, in_live, old, own}) EXPECT_TRUE(group_alive(p)) << p;
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(other_boot));
  EXPECT_TRUE(fs::exists(live / std::to_string(in_live)));
  EXPECT_TRUE(fs::exists(self->dir() / std::to_string(own)));
  ::close(live_lock);
}

TEST_F(LedgerTest, StubbornProcessesAndUnknownBoots) {
  auto self = pgroup::Ledger::open(tmp_ / "pg");
  ASSERT_TRUE(self);
  const fs::path dead = tmp_ / "pg" / "3-3";
  const fs::path ready = tmp_ / "ready";
  write_file(dead / "mark", run_mark("deadrun") + "\n" + *self->boot() + "\n");
  auto stubborn = group("trap '' TERM; : > " + ready.string() + "; sleep 30", run_mark("deadrun") + ".1");
  ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(ready); }));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(self->reap_others(300ms), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(ended_by(stubborn), SIGKILL);

  // Without a boot identity nothing is signalled, yet the ended runs' directories go.
  write_file(dead / "mark", run_mark("deadrun") + "\n" + *self->boot() + "\n");
  auto quiet = group("sleep 30", run_mark("deadrun") + ".2");
  self->set_boot_for_tests(std::nullopt);
  EXPECT_EQ(self->reap_others(3s), 0u);
  EXPECT_TRUE(group_alive(quiet));
  EXPECT_FALSE(fs::exists(dead));

  auto empty = pgroup::Ledger::open(tmp_ / "other");
  EXPECT_EQ(empty->reap_others(3s), 0u);
}

}  // namespace
