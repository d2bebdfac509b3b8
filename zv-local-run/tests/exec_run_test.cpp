// Commands through the real login shell (/bin/sh): foreground results, streams, exit codes,
// time limits, stops and the working directory; background jobs and their kills.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "eventually.h"
#include "process_table.h"
#include "json/write.h"
#include "local_exec/exec/executor.h"
#include "local_exec/exec/foreground.h"
#include "local_exec/exec/stop.h"
#include "platform/private_dir.h"
#include "proc/lifetimes.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using local_exec::Executor;
using local_exec::OutputItem;

class ExecRun : public ::testing::Test {
 protected:
  ExecRun() : rt_(2, 1) {
    rt_.start();
    fs::create_directories(tmp_ / "root" / "sub");
    root_ = fs::canonical(tmp_ / "root");
    limits_.kill_grace = 1s;
  }
  // Every job's shell is reaped before the runtime goes, so no child outlives its task.
  ~ExecRun() override {
    if (!ex_) return;
    ex_->kill_all_background();
    std::lock_guard lock(*pids_m_);
    for (auto pid : *pids_) ::killpg(static_cast<pid_t>(pid), SIGKILL);
    for (auto pid : *pids_) {
      EXPECT_TRUE(testing_support::eventually([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }));
    }
  }
  std::shared_ptr<Executor> executor(local_exec::EnvPairs env = {{"PATH", "/usr/bin:/bin"}}) {
    ex_ = Executor::create(*local_exec::Roots::create({root_}), "/bin/sh", env, limits_);
    ex_->set_launch_hook(std::make_shared<const local_exec::LaunchHook>(
        [m = pids_m_, pids = pids_](const local_exec::ExecLaunch& l) {
          std::lock_guard lock(*m);
          pids->push_back(l.pid);
        }));
    return ex_;
  }
  json::Object run(const std::string& command, std::shared_ptr<local_exec::Stop> stop = nullptr,
                   std::optional<local_exec::OutputSink> sink = std::nullopt, std::chrono::milliseconds limit = 20s) {
    auto r = rt::block_on(exec::run_foreground(ex_, command, limit, std::nullopt, std::move(stop), std::move(sink)));
    EXPECT_TRUE(r.has_value());
    return r ? *r : json::Object{};
  }
  static std::string str(const json::Object& o, const char* key) { return o.find(key)->as_string(); }
  static std::int64_t num(const json::Object& o, const char* key) {
    const json::Value* v = o.find(key);
    return v->is_u64() ? static_cast<std::int64_t>(v->as_u64()) : v->as_i64();
  }
  json::Object bash_output(const std::string& id) {
    json::Object args;
    args.push_back("background_id", id);
    auto r = ex_->bash_output(json::Value(std::move(args)));
    EXPECT_TRUE(r.has_value());
    return r ? *r : json::Object{};
  }

  rt::Runtime rt_;
  testing_support::TempDir tmp_;
  fs::path root_;
  local_exec::ExecLimits limits_;
  std::shared_ptr<Executor> ex_;
  std::shared_ptr<std::mutex> pids_m_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::uint32_t>> pids_ = std::make_shared<std::vector<std::uint32_t>>();
};

TEST_F(ExecRun, ForegroundResultAndStreamedOutput) {
  executor();
  auto [tx, rx] = rt::channel<OutputItem>();
  auto r = run("printf out; printf err >&2; exit 3", nullptr, tx);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"exit_code", "stdout", "stderr", "timed_out", "truncated", "duration_ms",
                                            "cwd"}));
  EXPECT_EQ(num(r, "exit_code"), 3);
  EXPECT_EQ(str(r, "stdout"), "out");
  EXPECT_EQ(str(r, "stderr"), "err");
  EXPECT_FALSE(r.find("timed_out")->as_bool());
  EXPECT_FALSE(r.find("truncated")->as_bool());
  EXPECT_EQ(str(r, "cwd"), root_.string());
  std::vector<std::pair<std::string, std::string>> items;
  while (auto i = rx.try_pop()) items.emplace_back(i->stream, i->text);
  EXPECT_EQ(items.size(), 2u);
  EXPECT_NE(std::find(items.begin(), items.end(), std::make_pair(std::string("stdout"), std::string("out"))),
            items.end());
  EXPECT_NE(std::find(items.begin(), items.end(), std::make_pair(std::string("stderr"), std::string("err"))),
            items.end());
}

TEST_F(ExecRun, ExitCodesTimeLimitAndStop) {
  executor();
  struct Case {
    std::string command;
    std::int64_t exit_code;
    bool timed_out;
  };
  const std::vector<Case> cases = {
      {"exit 3", 3, false},
      {"kill -9 $$", 137, false},
      {"kill -TERM $$", 143, false},
      {"sleep 30", 143, true},  // SIGTERM at the limit
  };
  for (const auto& c : cases) {
    auto r = run(c.command, nullptr, std::nullopt, c.timed_out ? 300ms : 20s);
    EXPECT_EQ(num(r, "exit_code"), c.exit_code) << c.command;
    EXPECT_EQ(r.find("timed_out")->as_bool(), c.timed_out) << c.command;
  }
  auto stop = local_exec::Stop::make();
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop->set(local_exec::StopReason::Cancel);
  });
  auto stopped = run("sleep 30", stop);
  stopper.join();
  EXPECT_FALSE(stopped.find("timed_out")->as_bool());
  EXPECT_EQ(num(stopped, "exit_code"), 143);
  EXPECT_FALSE(stop->set(local_exec::StopReason::Interrupt));  // the first reason stays
  EXPECT_EQ(stop->reason(), local_exec::StopReason::Cancel);

  // SIGTERM ignored (once the trap is surely set): SIGKILL after the grace.
  const fs::path ready = tmp_ / "ready";
  auto stubborn = local_exec::Stop::make();
  std::thread waiter([&] {
    EXPECT_TRUE(testing_support::eventually([&] { return fs::exists(ready); }));
    stubborn->set(local_exec::StopReason::Interrupt);
  });
  auto started = std::chrono::steady_clock::now();
  auto killed = run("trap '' TERM; : > " + ready.string() + "; sleep 30", stubborn);
  waiter.join();
  EXPECT_EQ(num(killed, "exit_code"), 137);
  EXPECT_GE(std::chrono::steady_clock::now() - started, limits_.kill_grace);
}

TEST_F(ExecRun, WorkingDirectoryPersistsInsideTheRootsAndResetsOutside) {
  executor();
  auto in = run("cd sub");
  EXPECT_EQ(str(in, "cwd"), (root_ / "sub").string());
  EXPECT_EQ(str(run("pwd"), "stdout"), (root_ / "sub").string() + "\n");
  auto out = run("cd / && echo moved >&2");
  EXPECT_EQ(str(out, "cwd"), root_.string());
  EXPECT_EQ(str(out, "stderr"), "moved\n\n工作目录已重置为 " + root_.string());
  EXPECT_EQ(str(run("pwd"), "stdout"), root_.string() + "\n");
  // The working directory vanished between commands: this one fails, the next runs at the root.
  run("cd sub");
  fs::remove(root_ / "sub");
  auto lost = run("pwd");
  EXPECT_EQ(num(lost, "exit_code"), 1);
  EXPECT_TRUE(str(lost, "stderr").ends_with("\n工作目录已重置为 " + root_.string()));
  EXPECT_EQ(str(run("pwd"), "stdout"), root_.string() + "\n");
  // No cwd file is left behind, in the helper's own folder or the temporary one.
  for (const auto& dir : {fs::temp_directory_path(), *private_dir::root()}) {
    for (const auto& e : fs::directory_iterator(dir)) {
      EXPECT_FALSE(e.path().filename().string().starts_with("zv-exec-cwd-" + std::to_string(::getpid()) + "-"));
    }
  }
}

// The cwd file is made by the helper and read back through the descriptor it was made with:
// whatever a command leaves at its name (a FIFO nobody writes, a link to an endless device or
// to a secret, a file too large, another path), the answer is that of a command that wrote
// nothing, and it comes at once.
TEST_F(ExecRun, WhateverACommandLeavesAtItsCwdFileTheAnswerIsTheSame) {
  executor();
  testing_support::write_file(tmp_ / "key", "/");
  const std::string key = (tmp_ / "key").string();
  const struct {
    const char* name;
    std::string command;
  } cases[] = {
      {"nothing", "exit 0"},
      {"a FIFO", "rm -f \"$3\"; mkfifo \"$3\"; exit 0"},
      {"/dev/zero", "rm -f \"$3\"; ln -s /dev/zero \"$3\"; exit 0"},
      {"a secret", "rm -f \"$3\"; ln -s " + key + " \"$3\"; exit 0"},
      {"a missing file", "rm -f \"$3\"; ln -s " + key + ".gone \"$3\"; exit 0"},
      {"another path", "rm -f \"$3\"; echo / > \"$3\"; exit 0"},
      {"too much", "head -c 70000 /dev/zero | tr '\\0' / > \"$3\"; exit 0"},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    auto r = run(c.command);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.name;
    EXPECT_EQ(num(r, "exit_code"), 0) << c.name;
    EXPECT_EQ(str(r, "stderr"), "") << c.name;
    EXPECT_EQ(str(r, "cwd"), root_.string()) << c.name;
  }
}

TEST_F(ExecRun, LongOutputIsCutWithTheNote) {
  executor();
  auto r = run("head -c 30001 /dev/zero | tr '\\0' x; echo ok >&2");
  EXPECT_EQ(str(r, "stdout"), std::string(30'000, 'x') + "\n…（已截断，共 30001 字符）");
  EXPECT_EQ(str(r, "stderr"), "ok\n");
  EXPECT_TRUE(r.find("truncated")->as_bool());
}

TEST_F(ExecRun, LargeOutputIsCountedAndStreamedUpToTheCap) {
  executor();
  // 729,444 lines of 23 bytes and 17 characters each.
  auto [tx, rx] = rt::channel<OutputItem>();
  auto r = run("yes '输出 output 行 line' | head -c 16777212", nullptr, tx);
  EXPECT_TRUE(str(r, "stdout").ends_with("\n…（已截断，共 12400548 字符）"));
  std::uint64_t streamed = 0;
  std::string head;
  while (auto i = rx.try_pop()) {
    if (head.size() < 46) head += i->text;
    streamed += i->text.size();
  }
  EXPECT_GE(streamed, limits_.stream_cap_bytes);
  EXPECT_LE(streamed, limits_.stream_cap_bytes + 16'384) << "at most one read past the cap";
  EXPECT_TRUE(head.starts_with("输出 output 行 line\n输出 output 行 line\n"));
}

// While nobody takes the streamed output, the command's output waits in its pipe: what is
// queued stays near the sink's bound, far below the streaming budget.
TEST_F(ExecRun, StreamedOutputWaitsForItsReader) {
  executor();
  auto [tx, rx] = rt::bounded_channel<OutputItem>(64 * 1024, local_exec::output_weight);
  auto r = run("yes", nullptr, tx, 500ms);
  EXPECT_TRUE(r.find("timed_out")->as_bool());
  std::uint64_t queued = 0;
  while (auto i = rx.try_pop()) queued += i->text.size();
  EXPECT_GT(queued, 0u);
  EXPECT_LE(queued, 64u * 1024 + limits_.chunk_bytes + 16'384) << "the reader went on past the bound";
}

TEST_F(ExecRun, CommandsGetOnlyTheFilteredEnvironment) {
  ::setenv("EXEC_RUN_HELPER_ONLY", "1", 1);
  executor({{"PATH", "/usr/bin:/bin"}, {"FOO", "bar"}, {"MY_TOKEN", "t"}, {"ZV_X", "1"}});
  std::string env = str(run("env"), "stdout");
  ::unsetenv("EXEC_RUN_HELPER_ONLY");
  EXPECT_NE(env.find("FOO=bar\n"), std::string::npos) << env;
  for (const char* absent : {"MY_TOKEN=", "ZV_X=", "EXEC_RUN_HELPER_ONLY="}) {
    EXPECT_EQ(env.find(absent), std::string::npos) << absent;
  }
}

TEST_F(ExecRun, LaunchReportsAndLeftoverProcesses) {
  executor();
  std::mutex m;
  std::vector<local_exec::ExecLaunch> launches;
  ex_->set_launch_hook(std::make_shared<const local_exec::LaunchHook>([&](const local_exec::ExecLaunch& l) {
    std::lock_guard lock(m);
    launches.push_back(l);
  }));
  // The shell leaves a process that holds both pipes: the result does not wait for it.
  auto started = std::chrono::steady_clock::now();
  auto r = run("sleep 20 & echo bye");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // well before the sleep ends
  EXPECT_EQ(str(r, "stdout"), "bye\n");
  EXPECT_EQ(num(r, "exit_code"), 0);
  std::lock_guard lock(m);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].command, "sleep 20 & echo bye");
  EXPECT_EQ(launches[0].cwd, root_);
  EXPECT_EQ(launches[0].shell, "/bin/sh");
  EXPECT_FALSE(launches[0].sensitive);
  EXPECT_EQ(::killpg(static_cast<pid_t>(launches[0].pid), 0), 0);  // the sleep runs on in the group
  ::killpg(static_cast<pid_t>(launches[0].pid), SIGKILL);
}

TEST_F(ExecRun, AShellThatCannotStart) {
  ex_ = Executor::create(*local_exec::Roots::create({root_}), (tmp_ / "no-shell").string(), {}, limits_);
  auto r = rt::block_on(exec::run_foreground(ex_, "true", 300ms, std::nullopt, nullptr, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (local_exec::OpError{"not_found", "登录 shell不存在"}));
  EXPECT_EQ(ex_->exec_background("true", std::nullopt).error().code, "not_found");
}

TEST_F(ExecRun, TimeLimitsAreHeldWithinTheBounds) {
  local_exec::ExecLimits d;
  EXPECT_EQ(exec::foreground_timeout(d, 5'000), 120s);
  EXPECT_EQ(exec::foreground_timeout(d, 900'000), 600s);
  EXPECT_EQ(exec::foreground_timeout(d, std::nullopt), 120s);
  EXPECT_EQ(exec::foreground_timeout(d, 200'000), 200s);
}

TEST_F(ExecRun, BackgroundJobsExitAndRead) {
  executor();
  std::mutex m;
  std::vector<std::pair<std::string, std::optional<std::int32_t>>> ends;
  ex_->set_bg_exit_hook(std::make_shared<const local_exec::BgExitHook>(
      [&](const std::string& id, std::optional<std::int32_t> code) {
        std::lock_guard lock(m);
        ends.emplace_back(id, code);
      }));
  auto first = ex_->exec_background("printf hi; exit 3", std::nullopt);
  auto second = ex_->exec_background("sleep 30", std::nullopt);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(json::to_string(json::Value(*first)), R"({"background_id":"bg1"})");
  EXPECT_EQ(second->find("background_id")->as_string(), "bg2");
  std::string seen;
  ASSERT_TRUE(testing_support::eventually([&] {
    auto o = bash_output("bg1");
    seen += str(o, "output");
    return str(o, "status") == "exited" && seen == "hi";
  }));
  auto again = bash_output("bg1");  // the output was taken by the polls above
  EXPECT_EQ(json::to_string(json::Value(again)),
            R"({"background_id":"bg1","status":"exited","exit_code":3,"output":"","truncated":false})");
  EXPECT_EQ(ex_->running_background(), 1u);

  auto killed = ex_->kill_shell(json::Value(json::Object{{"background_id", "bg2"}}));
  ASSERT_TRUE(killed);
  EXPECT_EQ(json::to_string(json::Value(*killed)), R"({"background_id":"bg2","status":"killed"})");
  ASSERT_TRUE(testing_support::eventually([&] { return ex_->running_background() == 0; }));
  EXPECT_EQ(num(bash_output("bg2"), "exit_code"), -1);
  std::lock_guard lock(m);
  EXPECT_EQ(ends, (std::vector<std::pair<std::string, std::optional<std::int32_t>>>{{"bg1", 3}, {"bg2", std::nullopt}}));
}

TEST_F(ExecRun, BackgroundOutputIsReadOnceAndClipped) {
  executor();
  ASSERT_TRUE(ex_->exec_background("printf 'a\\n'; sleep 30", std::nullopt));
  std::string seen;
  ASSERT_TRUE(testing_support::eventually([&] { return (seen += str(bash_output("bg1"), "output")) == "a\n"; }));
  auto next = bash_output("bg1");
  EXPECT_EQ(str(next, "output"), "");
  EXPECT_FALSE(next.find("truncated")->as_bool());
  EXPECT_EQ(str(next, "status"), "running");
  EXPECT_EQ(next.find("exit_code"), nullptr);

  // 2,500,000 bytes before the first read: trimmed once past 2,000,000 to the last 1,000,000.
  ASSERT_TRUE(ex_->exec_background("head -c 2500000 /dev/zero | tr '\\0' a", std::nullopt));
  ASSERT_TRUE(testing_support::eventually([&] { return ex_->running_background() == 1; }));
  auto big = bash_output("bg2");
  EXPECT_TRUE(big.find("truncated")->as_bool());
  std::string text = str(big, "output");
  auto note = text.find("\n…（已截断，共 ");
  ASSERT_EQ(note, 30'000u);
  std::uint64_t total = std::stoull(text.substr(note + std::string("\n…（已截断，共 ").size()));
  EXPECT_GE(total, 1'000'000u);
  EXPECT_LE(total, 1'520'000u);
}

TEST_F(ExecRun, UnknownJobsAndKillingAll) {
  executor();
  for (const auto& [args, id] : std::vector<std::pair<json::Value, std::string>>{
           {json::Object{{"background_id", "bg9"}}, "bg9"},
           {json::Object{{"background_id", 7}}, ""},
           {json::Object{}, ""}}) {
    EXPECT_EQ(ex_->bash_output(args).error(), (local_exec::OpError{"not_found", "没有这个后台进程：" + id}));
    EXPECT_EQ(ex_->kill_shell(args).error().message, "没有这个后台进程：" + id);
  }
  ASSERT_TRUE(ex_->exec_background("sleep 30", std::nullopt));
  ASSERT_TRUE(ex_->exec_background("sleep 30", std::nullopt));
  EXPECT_EQ(ex_->running_background(), 2u);
  ex_->kill_all_background();
  EXPECT_EQ(ex_->running_background(), 0u);
  EXPECT_EQ(ex_->bash_output(json::Object{{"background_id", "bg1"}}).error().code, "not_found");
  // Ids are never reused.
  EXPECT_EQ(ex_->exec_background("true", std::nullopt)->find("background_id")->as_string(), "bg3");
}

TEST_F(ExecRun, AJobThatIgnoresSigtermIsKilledAfterTheGrace) {
  auto clock = std::make_shared<rt::ManualClock>();
  executor()->with_clock(clock);
  ASSERT_TRUE(ex_->exec_background("trap '' TERM; echo ready; while :; do sleep 1; done", std::nullopt));
  std::string seen;
  ASSERT_TRUE(testing_support::eventually([&] { return (seen += str(bash_output("bg1"), "output")) == "ready\n"; }));
  ASSERT_TRUE(ex_->kill_shell(json::Object{{"background_id", "bg1"}}));
  ASSERT_TRUE(testing_support::eventually([&] { return clock->sleepers() == 1; }));
  std::this_thread::sleep_for(100ms);  // SIGTERM had its chance and was ignored
  EXPECT_EQ(ex_->running_background(), 1u);
  clock->advance(limits_.kill_grace);
  ASSERT_TRUE(testing_support::eventually([&] { return ex_->running_background() == 0; }));
  EXPECT_EQ(num(bash_output("bg1"), "exit_code"), -1);
}

// The lines of a file, 0 while it is missing.
std::size_t lines_of(const fs::path& p) {
  std::ifstream in(p);
  return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

// What a command leaves running when it ends on its own lives on past the reaper's rounds and
// past later commands, and ends with the session's background.
TEST_F(ExecRun, WhatACommandLeavesRunningLivesUntilTheSessionEndsIt) {
  proc::start_reaping();  // orphans come to this process, as they come to the helper
  executor();
  const std::string m = "600." + std::to_string(::getpid());
  const fs::path beats = tmp_ / "beats";
  run("setsid sh -c 'while :; do echo >> " + beats.string() + "; sleep 0.1; done' >/dev/null 2>&1 & nohup sleep " +
      m + " >/dev/null 2>&1 & echo started");
  ASSERT_TRUE(testing_support::eventually([&] { return testing_support::sleeping(m) == 1; }));
  // Later commands look over what is kept; the leftovers stay through them and through rounds
  // of the reaper, which kills on sight what carries the mark of an owner that was let go.
  for (int i = 0; i < 3; ++i) run("true");
  const std::size_t seen = lines_of(beats);
  ASSERT_TRUE(testing_support::eventually([&] { return lines_of(beats) >= seen + 10; }, 10s));
  EXPECT_EQ(testing_support::sleeping(m), 1u);

  ex_->kill_all_background();
  EXPECT_TRUE(testing_support::eventually(
      [&] { return testing_support::sleeping(m) + testing_support::running_with(beats.string()) == 0; }, 5s));
}

// All of a session's jobs hold their output within one bound, running or finished: each keeps
// the newest of what it printed, and a finished one the start of what a read can still show.
TEST_F(ExecRun, ASessionsJobsHoldTheirOutputWithinOneBound) {
  limits_.bg_buffer_bytes = 64u << 10;
  limits_.bg_total_bytes = 256u << 10;
  limits_.capture_chars = 1u << 20;  // a read shows all that is kept
  executor();
  constexpr int kJobs = 32;  // each prints about 100,000 bytes: 3.2 MB together
  for (int i = 0; i < kJobs; ++i) {
    const fs::path done = tmp_ / ("done" + std::to_string(i));
    const bool runs_on = i >= kJobs / 2;
    ASSERT_TRUE(ex_->exec_background("seq -f '" + std::to_string(i) + " %06g' 1 10000; touch " + done.string() +
                                         (runs_on ? "; sleep 30" : ""),
                                     std::nullopt));
  }
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        for (int i = 0; i < kJobs; ++i) {
          if (!fs::exists(tmp_ / ("done" + std::to_string(i)))) return false;
        }
        return ex_->running_background() == kJobs / 2;
      },
      20s));
  std::size_t held = 0;
  const std::string note = "\n…（已截断，共 ";
  for (int i = 0; i < kJobs; ++i) {
    const std::string id = "bg" + std::to_string(i + 1);
    std::string text;
    // A running job's last lines may still be in its pipe.
    ASSERT_TRUE(testing_support::eventually([&] {
      text += str(bash_output(id), "output");
      return i < kJobs / 2 || text.ends_with(std::to_string(i) + " 010000\n");
    })) << id << " ends with " << text.substr(text.size() > 40 ? text.size() - 40 : 0);
    // A piece of what it printed, with the note when a finished job's end was cut.
    const std::string kept = text.substr(0, text.find(note));
    std::string printed;
    for (int n = 1; n <= 10000; ++n) printed += fmt::format("{} {:06}\n", i, n);
    EXPECT_NE(printed.find(kept), std::string::npos) << id;
    held += kept.size();
  }
  EXPECT_LE(held, limits_.bg_total_bytes + kJobs * 16'384u) << "what the last reads still brought";
  EXPECT_GT(held, limits_.bg_total_bytes / 4);
}

}  // namespace
