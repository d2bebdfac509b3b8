// A background job's group number is signalled only while it is surely the job's: an exited
// job's leader is reaped, leaving no zombie behind, and a kill of the job after that reaches
// no group that took the number since. The pids are arranged in a PID namespace of the test's
// own, where a pid can be chosen.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "eventually.h"
#include "json/value.h"
#include "local_exec/exec/executor.h"
#include "proc/child.h"
#include "rt/runtime.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kInside = "ZV_TEST_OWN_PID_NAMESPACE";

// A process that leads a group of its own with the pid `wanted`, taken through clone3; -1
// (errno EEXIST) while something holds the number.
pid_t stranger_with(pid_t wanted) {
  pid_t tid[1] = {wanted};
  struct clone_args args {};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<std::uint64_t>(tid);
  args.set_tid_size = 1;
  const long pid = ::syscall(SYS_clone3, &args, sizeof args);
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return static_cast<pid_t>(pid);
}

// Running, and no signal is waiting for it: a kill sent before this was asked would show.
bool untouched(pid_t pid) {
  if (::waitpid(pid, nullptr, WNOHANG) != 0) return false;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  bool seen = false;
  while (std::getline(status, line)) {
    if (line.starts_with("State:")) seen = line.find("Z (zombie)") == std::string::npos;
    if ((line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) &&
        line.find_first_not_of("0\t ", 7) != std::string::npos) {
      return false;
    }
  }
  return seen;
}

std::string status_of(local_exec::Executor& ex) {
  auto out = ex.bash_output(json::Object{{"background_id", "bg1"}});
  return out ? out->find("status")->as_string() : "none";
}

TEST(JobGroupNumber, AKillNeverReachesAGroupThatTookTheNumber) {
  if (std::getenv(kInside) == nullptr) {
    if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0) {
      GTEST_SKIP() << "choosing pids needs root and unshare for a PID namespace of the test's own";
    }
    proc::Command c;
    c.program = "/usr/bin/unshare";
    c.args = {"--pid", "--fork", "--mount-proc", fs::read_symlink("/proc/self/exe").string(),
              "--gtest_filter=JobGroupNumber.AKillNeverReachesAGroupThatTookTheNumber"};
    c.env_set = {{kInside, "1"}};
    c.out = proc::Stdio::Inherit;
    c.err = proc::Stdio::Inherit;
    auto child = proc::Child::spawn(c);
    ASSERT_TRUE(child.has_value());
    EXPECT_EQ(child->wait_blocking().code(), 0);
    return;
  }
  rt::Runtime rt(2, 1);
  rt.start();
  testing_support::TempDir tmp;
  auto ex = local_exec::Executor::create(*local_exec::Roots::create({fs::canonical(tmp.path())}), "/bin/sh",
                                         {{"PATH", "/usr/bin:/bin"}}, {});
  pid_t job = 0;
  ex->set_launch_hook(std::make_shared<const local_exec::LaunchHook>(
      [&job](const local_exec::ExecLaunch& l) { job = static_cast<pid_t>(l.pid); }));
  ASSERT_TRUE(ex->exec_background("exit 0", std::nullopt));
  ASSERT_GT(job, 1);
  ASSERT_TRUE(testing_support::eventually([&] { return status_of(*ex) == "exited"; }));

  // Reaped once it exited: the number is free, and a stranger takes it. A thread of this
  // process may hold the number for a moment (threads take pids too): the stranger takes it as
  // soon as it is free.
  ASSERT_TRUE(testing_support::eventually([&] { return !fs::exists("/proc/" + std::to_string(job)); }));
  pid_t late = -1;
  ASSERT_TRUE(testing_support::eventually([&] { return (late = stranger_with(job)) > 0; }))
      << "the number did not come round: " << std::strerror(errno);
  ASSERT_EQ(late, job);
  // A kill of the exited job leaves the stranger alone, however often it is asked for.
  ASSERT_TRUE(ex->kill_shell(json::Object{{"background_id", "bg1"}}));
  ASSERT_TRUE(ex->kill_shell(json::Object{{"background_id", "bg1"}}));
  EXPECT_TRUE(untouched(late));
  ::kill(late, SIGKILL);
  ::waitpid(late, nullptr, 0);
}

}  // namespace
