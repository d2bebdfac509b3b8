// The restart of a recorded preview command, row by row of its outcomes, with real shell
// commands (refused command lines only ever meet a stand-in shell), shared concurrent
// restarts, and a finished restart leaving room for the next one.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

#include "eventually.h"
#include "local_exec/preview/preview_restarter.h"
#include "rt/runtime.h"
#include "loopback_port.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using local_exec::ExecLaunch;
using local_exec::PreviewRestartFailure;
using local_exec::PreviewRestartResult;
using local_exec::PreviewRestartStatus;

// The system's own view of ports and processes, plus listeners that a test declares: a launch
// recorded as if its process had listened on the port, without running it.
struct SeededProbe : local_exec::ProcProbe {
  local_exec::OsProbe os;
  // Guards seeded and cwds, which the test changes while the restarter may be probing from the
  // runtime's threads.
  std::mutex m;
  std::vector<local_exec::Listener> seeded;
  std::map<std::uint32_t, std::string> cwds;

  std::vector<local_exec::Listener> listeners() override {
    // The system is asked before the lock is taken, so the mutex is held only while the declared
    // listeners are copied.
    auto all = os.listeners();
    std::lock_guard lock(m);
    all.insert(all.end(), seeded.begin(), seeded.end());
    return all;
  }
  std::optional<std::string> cwd(std::uint32_t pid) override {
    std::lock_guard lock(m);
    if (auto it = cwds.find(pid); it != cwds.end()) return it->second;
    return os.cwd(pid);
  }
  std::optional<std::uint32_t> parent(std::uint32_t pid) override { return os.parent(pid); }
  bool listening(std::uint16_t port) override { return os.listening(port); }
  // The group of a declared listener counts as alive while it is declared. Once the list is
  // cleared, the question goes to the system, which has no group with such a number.
  bool group_alive(std::int32_t pgid) override {
    std::lock_guard lock(m);
    for (const auto& l : seeded) {
      if (static_cast<std::int32_t>(l.pgid) == pgid) return true;
    }
    return os.group_alive(pgid);
  }
};

class RestartRunner : public ::testing::Test {
 protected:
  RestartRunner() {
    rt_.start();
    fs::create_directories(app_);
    // The server prints only after listen has succeeded. SO_REUSEADDR lets a second launch bind
    // the same port soon after the first one was killed, which the last test needs.
    testing_support::write_file(app_ / "srv.py",
                                "import socket,sys,time\n"
                                "s=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                                "s.bind(('127.0.0.1',int(sys.argv[1])))\ns.listen(5)\nprint('up', flush=True)\n"
                                "time.sleep(60)\n");
    // A stand-in for the login shell: it notes that it ran and exits 3.
    testing_support::write_file(stand_in_, "#!/bin/sh\necho ran > \"" + (tmp_ / "stand-in-ran").string() + "\"\nexit 3\n");
    fs::permissions(stand_in_, fs::perms::owner_all);
    auto o = local_exec::RestartOptions::create(tmp_ / "logs");
    // The probe has to be set before the restarter is created from these options, and the fixture
    // keeps a share of it to declare listeners later.
    o.probe = probe_;
    restarter_ = local_exec::PreviewRestarter::create(o);
  }
  ~RestartRunner() override {
    // The session is dropped while the runtime is still up; shutting the runtime down first would
    // leave the restarter without the threads it works on.
    restarter_->forget_session("s1", true);
    rt_.shutdown();
  }

  // The test tables fill this in by position, so the order of the fields matters: command, shell,
  // sensitive, env, session, owner, cwd.
  struct Launch {
    std::string command;
    std::string shell = "/bin/sh";
    bool sensitive = false;
    local_exec::EnvPairs env;
    std::string session = "s1";
    std::string owner = "u1";
    std::optional<fs::path> cwd;
  };

  // A record of `l` for a new free port, as if its process had listened there.
  std::uint16_t recorded(Launch l, std::optional<std::uint16_t> on = std::nullopt) {
    // Nothing real listens on a free port, so a restart is not answered with "already running". A
    // caller passes its own port when the command text has to contain it.
    const std::uint16_t port = on.value_or(testing_support::free_loopback_port());
    const std::uint32_t pid = next_pid_++;
    // The launch gets this list as its environment. PATH is passed on so that the shell finds
    // programs such as python3.
    local_exec::EnvPairs env{{"PATH", std::getenv("PATH")}};
    env.insert(env.end(), l.env.begin(), l.env.end());
    restarter_->track(ExecLaunch{l.shell, l.command, l.cwd.value_or(app_), env, pid, l.sensitive}, l.session, l.owner,
                      false);
    {
      // The inner block releases the mutex before the scan, because scan_once reads listeners(),
      // which takes the same mutex and would otherwise block for good.
      std::lock_guard lock(probe_->m);
      // The process and the group have the pid that was tracked above, which lets the scan tie
      // this port to that launch.
      probe_->seeded.push_back({pid, 1, pid, port});
    }
    EXPECT_TRUE(restarter_->scan_once());
    std::lock_guard lock(probe_->m);
    // Once the scan has recorded the port, the declared process has to vanish; otherwise
    // group_alive would go on reporting the old launch as running.
    probe_->seeded.clear();
    return port;
  }
  PreviewRestartResult restart(std::uint16_t port, std::chrono::seconds wait = 10s, std::string session = "s1",
                               std::string owner = "u1") {
    return rt::block_on(restarter_->restart(std::move(session), std::move(owner), port, wait));
  }

  rt::Runtime rt_{2, 2};
  testing_support::TempDir tmp_;
  fs::path app_ = tmp_ / "app";
  fs::path stand_in_ = tmp_ / "stand-in-shell";
  std::shared_ptr<SeededProbe> probe_ = std::make_shared<SeededProbe>();
  std::shared_ptr<local_exec::PreviewRestarter> restarter_;
  std::uint32_t next_pid_ = 5'000'000;  // beyond any real process id
};

TEST_F(RestartRunner, RefusalsBeforeAnythingStarts) {
  const std::string blocked = "The command is blocked by the local rules on this computer";
  struct Case {
    std::string_view what;
    Launch launch;
    std::string session, owner;
    PreviewRestartFailure failure;
    std::string message;  // "{port}" stands for the port
  };
  const Case cases[] = {
      {"another session", {"echo hi"}, "s2", "u1", PreviewRestartFailure::SessionMismatch,
       "Port {port} was started by another session"},
      {"another user", {"echo hi"}, "s1", "u2", PreviewRestartFailure::SessionMismatch,
       "Port {port} was started by another session"},
      {"deny rules", {"rm -rf /", stand_in_.string()}, "s1", "u1", PreviewRestartFailure::SpawnFailed, blocked},
      {"a coding agent", {"claude -p hi", stand_in_.string()}, "s1", "u1", PreviewRestartFailure::SpawnFailed, blocked},
      {"sensitive launch", {"cat ~/.ssh/id_rsa", stand_in_.string(), true}, "s1", "u1",
       PreviewRestartFailure::SpawnFailed,
       "The command touches a sensitive location on this computer and needs confirmation each time, so it isn't "
       "restarted automatically"},
      {"working folder gone", {"echo hi", "/bin/sh", false, {}, "s1", "u1", tmp_ / "gone"}, "s1", "u1",
       PreviewRestartFailure::CwdMissing, "The working directory " + (tmp_ / "gone").string() + " no longer exists"},
  };
  for (const auto& c : cases) {
    const std::uint16_t port = recorded(c.launch);
    auto r = restart(port, 10s, c.session, c.owner);
    std::string message = c.message;
    // Six is the length of "{port}". One replacement is enough, as no message holds it twice, and
    // messages without it stay as they are.
    if (auto at = message.find("{port}"); at != std::string::npos) message.replace(at, 6, std::to_string(port));
    EXPECT_EQ(r.status, PreviewRestartStatus::Failed) << c.what;
    EXPECT_EQ(r.failure, c.failure) << c.what;
    EXPECT_EQ(r.message, message) << c.what;
    // Nothing was launched, so there is no output, exit code or pid to report.
    EXPECT_FALSE(r.output_tail || r.exit_code || r.pid) << c.what;
  }
  EXPECT_FALSE(fs::exists(tmp_ / "stand-in-ran")) << "no refused command line reached a shell";

  // The stand-in is what would have run: a plain command does reach it.
  const std::uint16_t port = recorded({"echo hi", stand_in_.string()});
  EXPECT_EQ(restart(port).failure, PreviewRestartFailure::ExitNonzero);
  EXPECT_TRUE(fs::exists(tmp_ / "stand-in-ran"));

  const std::uint16_t unknown = testing_support::free_loopback_port();
  EXPECT_EQ(restart(unknown).message, "No launch record for port " + std::to_string(unknown) + " on this computer");
}

TEST_F(RestartRunner, OutcomesOfTheRestartedCommand) {
  struct Case {
    std::string_view what;
    std::string command;
    std::chrono::seconds wait;
    PreviewRestartFailure failure;
    std::optional<std::int32_t> exit_code;
    std::string message;  // "{port}" stands for the port
    std::string tail_has;
  };
  // Exit code 127 counts as a failed start and is given only in the message. A command killed by
  // TERM reports 128 + 15 = 143. Exit code 0 does not end the wait for the port, so that row runs
  // for its full second and fails as not listening. The long output is 228,894 bytes of numbers
  // before its last line.
  const Case cases[] = {
      {"not found", "no-such-program-zv", 10s, PreviewRestartFailure::SpawnFailed, std::nullopt,
       "Failed to start the command (exit code 127: not found or not executable)", "not found"},
      {"exits 3", "echo boom; exit 3", 10s, PreviewRestartFailure::ExitNonzero, 3,
       "The command exited with code 3 before port {port} was listening", "boom"},
      {"killed", "echo going; kill -TERM $$", 10s, PreviewRestartFailure::ExitNonzero, 143,
       "The command exited with code 143 before port {port} was listening", "going"},
      {"exits 0, never listens", "echo done", 1s, PreviewRestartFailure::NotListening, std::nullopt,
       "Port {port} didn't start listening within 1 seconds; the command exited with code 0", "done"},
      // More than a pipe holds is still in flight when the shell exits: the tail ends with it.
      {"long output", "seq 1 40000; echo the-end; exit 5", 10s, PreviewRestartFailure::ExitNonzero, 5,
       "The command exited with code 5 before port {port} was listening", "40000\nthe-end\n"},
  };
  for (const auto& c : cases) {
    const std::uint16_t port = recorded({c.command});
    auto r = restart(port, c.wait);
    std::string message = c.message;
    if (auto at = message.find("{port}"); at != std::string::npos) message.replace(at, 6, std::to_string(port));
    EXPECT_EQ(r.failure, c.failure) << c.what;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what;
    EXPECT_EQ(r.message, message) << c.what;
    EXPECT_NE(r.output_tail.value_or("").find(c.tail_has), std::string::npos) << c.what;
  }

  // Secret-looking variables of the recorded environment are masked in the tail.
  const std::uint16_t secret = recorded({"echo \"token=$github_token\"; exit 4", "/bin/sh", false,
                                         {{"github_token", "tok_value_12345"}}});
  auto masked = restart(secret);
  // Has to stop the test here, since the next line reads the tail, and a missing tail would say
  // nothing about masking.
  ASSERT_TRUE(masked.output_tail.has_value());
  EXPECT_EQ(masked.output_tail->find("tok_value_12345"), std::string::npos) << *masked.output_tail;
}

TEST_F(RestartRunner, AServerThatStaysUpAndOneThatNeverListens) {
  // Still running without listening: reported, and the next restart refuses while it runs.
  const std::uint16_t slow = recorded({"sleep 30"});
  // The command sleeps for 30 seconds and the wait lasts one, so the process is still there when
  // the restart gives up, and it is left running.
  auto first = restart(slow, 1s);
  EXPECT_EQ(first.message,
            "Port " + std::to_string(slow) + " didn't start listening within 1 seconds; the process is still running");
  // The pid is needed for the expected message and for the kill below. That kill uses the negative
  // pid to reach the whole group, which works because the restarted command leads a group of its
  // own.
  auto running = restarter_->running(slow);
  ASSERT_TRUE(running.has_value());
  auto second = restart(slow, 1s);
  EXPECT_EQ(second.failure, PreviewRestartFailure::NotListening);
  EXPECT_EQ(second.message, "The previous restart (pid " + std::to_string(running->pid) + ") is still running but port " +
                                std::to_string(slow) + " isn't listening yet");
  ::kill(-static_cast<pid_t>(running->pid), SIGKILL);

  // Two requests while one restart runs share its relaunch; once it has ended, the next request
  // starts a new one instead of replaying the old result.
  const std::uint16_t port = testing_support::free_loopback_port();
  // Each launch adds a line to a file in the working folder, so the file counts the launches. With
  // exec the server takes over the shell's process and keeps its pid.
  recorded({"echo launched >> launches; exec python3 srv.py " + std::to_string(port)}, port);
  // Both requests are started before either result is awaited, so the second can arrive while the
  // first is still waiting for the port.
  auto a = rt::spawn_future(restarter_->restart("s1", "u1", port, 20s));
  auto b = rt::spawn_future(restarter_->restart("s1", "u1", port, 20s));
  const PreviewRestartResult ra = a.get(), rb = b.get();
  ASSERT_EQ(ra.status, PreviewRestartStatus::Started) << ra.message.value_or("");
  EXPECT_EQ(rb.status, PreviewRestartStatus::Started);
  // The same pid and a single line in the file show together that one launch answered both
  // requests.
  EXPECT_EQ(ra.pid, rb.pid);
  EXPECT_EQ(testing_support::read_file(app_ / "launches"), "launched\n");
  // Now the port really is listening, so the request is answered without another launch; the count
  // of two at the end relies on that.
  EXPECT_EQ(restart(port).status, PreviewRestartStatus::AlreadyRunning);

  ::kill(-static_cast<pid_t>(*ra.pid), SIGKILL);
  // The kill takes effect with a delay. A restart asked for while the port still listens would be
  // answered with AlreadyRunning and start nothing.
  ASSERT_TRUE(testing_support::eventually([&] { return !probe_->listening(port); }, 10s));
  auto again = restart(port, 20s);
  EXPECT_EQ(again.status, PreviewRestartStatus::Started) << again.message.value_or("");
  // A new pid and a second line in the file rule out that the finished restart's result was handed
  // out again.
  EXPECT_NE(again.pid, ra.pid);
  EXPECT_EQ(testing_support::read_file(app_ / "launches"), "launched\nlaunched\n");
  ::kill(-static_cast<pid_t>(again.pid.value_or(0)), SIGKILL);
}

}  // namespace
