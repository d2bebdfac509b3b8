// The preview restarter: matching listeners to tracked launches (group, process, ancestors),
// record refresh and pruning, forgetting sessions, the log tail, and a real restart of a
// stopped server.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "eventually.h"
#include "local_exec/preview/preview_restarter.h"
#include "proc/child.h"
#include "rt/runtime.h"
#include "loopback_port.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using local_exec::ExecLaunch;
using local_exec::Listener;
using local_exec::PreviewRestarter;

// A test fills now, parents and dead directly; the restarter shares this object, so a change shows
// at its next scan without any real process.
struct FakeProbe : local_exec::ProcProbe {
  std::vector<Listener> now;
  std::map<std::uint32_t, std::uint32_t> parents;
  std::set<std::int32_t> dead;
  int parent_calls = 0;
  std::vector<Listener> listeners() override { return now; }
  // The folder is built from the pid asked about, so a record's cwd reveals which process it came
  // from: the listener or the tracked launch.
  std::optional<std::string> cwd(std::uint32_t pid) override { return "/srv/" + std::to_string(pid); }
  std::optional<std::uint32_t> parent(std::uint32_t pid) override {
    ++parent_calls;
    auto it = parents.find(pid);
    // A pid without an entry has no known parent, which ends an ancestor walk there.
    if (it == parents.end()) return std::nullopt;
    return it->second;
  }
  bool listening(std::uint16_t) override { return false; }
  // Every group counts as running until a test puts its id in dead.
  bool group_alive(std::int32_t pgid) override { return !dead.contains(pgid); }
};

// The pid is what scans compare with a listener's own id, its group and its ancestors, so the
// tests vary little else.
ExecLaunch launch(std::uint32_t pid, std::string command = "npm run dev") {
  return ExecLaunch{"/bin/sh", std::move(command), "/tmp", {{"PATH", "/usr/bin:/bin"}}, pid, false};
}

class RestarterTest : public ::testing::Test {
 protected:
  RestarterTest() {
    auto o = local_exec::RestartOptions::create(tmp_ / "logs");
    // The probe goes into the options before create, which receives them as they stand at that
    // point.
    o.probe = probe_;
    r_ = PreviewRestarter::create(o);
    // The clock reads now_ at each call, so adding to now_ ages records without sleeping.
    r_->set_now([this] { return now_; });
  }
  testing_support::TempDir tmp_;
  std::shared_ptr<FakeProbe> probe_ = std::make_shared<FakeProbe>();
  std::shared_ptr<PreviewRestarter> r_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

TEST_F(RestarterTest, ListenersMatchByGroupProcessOrAncestor) {
  r_->track(launch(100), "s1", "me", false);
  // A launch with pid 0 is not kept: the count below stays at 1.
  r_->track(launch(0), "s1", "me", false);
  EXPECT_EQ(r_->pending_count(), 1u);
  // 3000: by group; 3001: by own id; 3002: grandparent; 1023: too low; 3003: 17 levels up.
  for (std::uint32_t i = 0; i < 17; ++i) probe_->parents[500 + i] = 501 + i;
  // This closes the chain. From the listed parent 500, seventeen lookups reach 517 and the
  // eighteenth would give 100, which is beyond the walk's bound, so 3003 gets no record.
  probe_->parents[517] = 100;
  probe_->parents[301] = 100;
  // The fields run pid, parent, group, port. The 1023 entry matches launch 100 by both pid and
  // group, so its port alone keeps it out.
  probe_->now = {{200, 1, 100, 3000}, {100, 1, 7, 3001}, {300, 301, 300, 3002}, {100, 1, 100, 1023},
                 {400, 500, 400, 3003}, {401, 516, 401, 3004}};
  EXPECT_TRUE(r_->scan_once());
  for (std::uint16_t p : {3000, 3001, 3002}) EXPECT_TRUE(r_->record(p).has_value()) << p;
  for (std::uint16_t p : {1023, 3003}) EXPECT_FALSE(r_->record(p).has_value()) << p;
  // 516 -> 517 -> 100: two lookups past the parent.
  EXPECT_TRUE(r_->record(3004).has_value());
  // The folder is that of the listening process 200, not of the tracked launch 100.
  EXPECT_EQ(r_->record(3000)->cwd, "/srv/200");
  EXPECT_EQ(r_->record(3000)->session_id, "s1");
}

TEST_F(RestarterTest, ASecondScanRefreshesAndPruningKeepsTheNewest) {
  r_->track(launch(100), "s1", "me", false);
  probe_->now = {{100, 1, 100, 4000}};
  r_->scan_once();
  const auto first = r_->record(4000)->seen_at;
  now_ += 10s;
  r_->scan_once();
  EXPECT_EQ(r_->record(4000)->seen_at, first + 10s);
  // One second more than 24 hours after the refreshed seen_at. No scan runs in between, so the
  // lookup itself must disregard the expired record.
  now_ += 86'401s;
  EXPECT_FALSE(r_->record(4000).has_value());

  probe_->now.clear();
  for (std::uint16_t p = 0; p < 65; ++p) {
    // Each scan lists a single port, yet records of earlier ports stay: a record outlives its
    // listener. Ports 5000 to 5064 make 65 records, one over the 64 kept, so 5000 goes.
    probe_->now = {{100, 1, 100, static_cast<std::uint16_t>(5000 + p)}};
    // The step gives each record its own seen_at, which leaves no tie about the oldest.
    now_ += 1s;
    r_->scan_once();
  }
  EXPECT_FALSE(r_->record(5000).has_value());
  EXPECT_TRUE(r_->record(5001).has_value());
  EXPECT_TRUE(r_->record(5064).has_value());

  // Once its group is gone the launch is dropped, and a scan with nothing left to watch returns
  // false.
  probe_->dead.insert(100);
  EXPECT_FALSE(r_->scan_once());
  EXPECT_EQ(r_->pending_count(), 0u);
}

TEST_F(RestarterTest, AFullTableEvictsTheSmallestProcessId) {
  // Pids 1000 to 1511 fill the 512 places. The next launch pushes out 1000, the smallest id,
  // rather than being refused.
  for (std::uint32_t pid = 1000; pid < 1512; ++pid) r_->track(launch(pid), "s", "me", false);
  EXPECT_EQ(r_->pending_count(), 512u);
  r_->track(launch(9999), "s", "me", false);
  EXPECT_EQ(r_->pending_count(), 512u);
  // Both processes listen, but 1000 is no longer tracked, so 6000 finds no launch to belong to.
  probe_->now = {{1000, 1, 1000, 6000}, {1001, 1, 1001, 6001}};
  r_->scan_once();
  EXPECT_FALSE(r_->record(6000).has_value());
  EXPECT_TRUE(r_->record(6001).has_value());
  // Forgetting drops the session's launches and its port records together.
  r_->forget_session("s", false);
  EXPECT_EQ(r_->pending_count(), 0u);
  EXPECT_FALSE(r_->record(6001).has_value());
}

// A command may plant a link or a FIFO where a restart's log goes: the log is never opened
// through the link (its target keeps its bytes), a FIFO is refused without waiting, and the
// tail of either reads nothing.
TEST(PreviewRestartHelpers, ALogNameTakenByALinkOrAFifoIsNotOpened) {
  testing_support::TempDir tmp;
  const auto dir = tmp / "logs";
  std::filesystem::create_directories(dir);
  testing_support::write_file(tmp / "precious", "the user's file");
  std::filesystem::create_symlink(tmp / "precious", dir / "1.log");
  // Nothing holds the other end, so a plain blocking open of this FIFO would hang the test instead
  // of failing it.
  ASSERT_EQ(::mkfifo((dir / "2.log").c_str(), 0600), 0);
  for (const char* name : {"1.log", "2.log"}) {
    SCOPED_TRACE(name);
    auto fds = preview_restart::open_log(dir, dir / name);
    EXPECT_FALSE(fds);
    // Reached with a value only when the expectation above failed; closing both descriptors keeps
    // that failure from leaking them.
    if (fds) {
      ::close(fds->out);
      ::close(fds->err);
    }
    EXPECT_EQ(preview_restart::output_tail(dir / name, {}), "");
  }
  EXPECT_EQ(testing_support::read_file(tmp / "precious"), "the user's file");
}

TEST(PreviewRestartHelpers, WaitClampAndTail) {
  using preview_restart::clamp_wait;
  // An absent wait gives 30 s; a given one is held between 5 s and 45 s, zero and negatives
  // included.
  EXPECT_EQ(clamp_wait(std::nullopt), 30s);
  EXPECT_EQ(clamp_wait(0), 5s);
  EXPECT_EQ(clamp_wait(-7), 5s);
  EXPECT_EQ(clamp_wait(46), 45s);
  testing_support::TempDir tmp;
  testing_support::write_file(tmp / "empty.log", "");
  EXPECT_EQ(preview_restart::output_tail(tmp / "empty.log", {}), "");
  EXPECT_EQ(preview_restart::output_tail(tmp / "missing.log", {}), "");
  // 3,000 bytes of three-byte characters: the cut 2,048 bytes from the end falls inside one.
  std::string log;
  // Each character takes three bytes, so the cut lands at byte 3000 - 2048 = 952, one byte into a
  // character that starts at 951. The tail moves on to 954 and keeps 2046 bytes, or 682 whole
  // characters.
  for (int i = 0; i < 1000; ++i) log += "中";
  testing_support::write_file(tmp / "big.log", log);
  const std::string tail = preview_restart::output_tail(tmp / "big.log", {});
  EXPECT_EQ(tail.size(), 2046u);
  EXPECT_TRUE(tail.starts_with("中"));
  // Masking depends on both name and value: the token is hidden, the value of PATH stays readable,
  // and the seven-character value stays even under DB_PASSWORD.
  testing_support::write_file(tmp / "s.log", "token ghs_value_abc123 path /usr/local/bin pw short7x\n");
  const std::string masked = preview_restart::output_tail(
      tmp / "s.log", {{"github_token", "ghs_value_abc123"}, {"PATH", "/usr/local/bin"}, {"DB_PASSWORD", "short7x"}});
  EXPECT_EQ(masked.find("ghs_value_abc123"), std::string::npos);
  EXPECT_NE(masked.find("/usr/local/bin"), std::string::npos);
  EXPECT_NE(masked.find("short7x"), std::string::npos);
}

TEST(PreviewRestart, AStoppedServerIsStartedAgain) {
  // Declared first, the runtime is destroyed after the restarter and the child, and it is running
  // before any block_on.
  rt::Runtime rt(2, 1);
  rt.start();
  testing_support::TempDir tmp;
  fs::create_directories(tmp / "app");
  const std::uint16_t port = testing_support::free_loopback_port();
  // The address reuse option lets the second server bind the port soon after the first is killed.
  // The sleep bounds how long a leftover server can live.
  testing_support::write_file(tmp / "app/srv.py",
                              "import socket,sys,time\n"
                              "s=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                              "s.bind(('127.0.0.1',int(sys.argv[1])))\ns.listen(5)\nprint('up github_token', flush=True)\n"
                              "time.sleep(60)\n");
  // With exec the interpreter replaces the shell, so the child's pid is that of the listening
  // process.
  const std::string command = "exec python3 srv.py " + std::to_string(port);
  auto restarter = PreviewRestarter::create(local_exec::RestartOptions::create(tmp / "logs"));
  auto probe = restarter->options().probe;

  proc::Command c;
  c.program = "/bin/sh";
  c.args = {"-c", command};
  c.cwd = tmp / "app";
  c.out = proc::Stdio::Null;
  auto child = proc::Child::spawn(c);
  ASSERT_TRUE(child.has_value());
  const auto pid = static_cast<std::uint32_t>(child->pid());
  const char* path = std::getenv("PATH");
  // The hook carries the session and reports the launch as a real command would. The environment
  // passed here includes PATH, through which the shell finds python3.
  restarter->hook("s1", "me")(ExecLaunch{"/bin/sh", command, tmp / "app", {{"PATH", path}, {"github_token", "tok_secret_value"}}, pid, false});
  // An interpreter starting on a loaded machine can take many seconds; one that ended (the
  // port taken meanwhile) ends the wait at once.
  std::optional<proc::ExitStatus> ended;
  // The listening check comes first; only while it fails is the child polled, and an exit status
  // lands in ended. The message below is built only when ended holds a value.
  ASSERT_TRUE(testing_support::eventually([&] { return probe->listening(port) || (ended = child->try_wait()); }, 60s));
  ASSERT_FALSE(ended) << "the server ended before it listened: " << ended->raw;
  // The scan must run while the server still listens, since the record it makes is what restart
  // works from.
  ASSERT_TRUE(restarter->scan_once());
  ASSERT_TRUE(restarter->record(port).has_value());

  child->signal_group(SIGKILL);
  // Waiting reaps the killed child; the port check that follows makes sure restart does not find
  // the old server.
  rt::block_on(child->wait());
  ASSERT_TRUE(testing_support::eventually([&] { return !probe->listening(port); }, 10s));

  // The record belongs to s1, so s2 is turned away. Had this call started the server, the next one
  // would answer AlreadyRunning instead of Started.
  auto other = rt::block_on(restarter->restart("s2", "me", port, 10s));
  EXPECT_EQ(other.failure, local_exec::PreviewRestartFailure::SessionMismatch);
  auto result = rt::block_on(restarter->restart("s1", "me", port, 45s));
  EXPECT_EQ(result.status, local_exec::PreviewRestartStatus::Started) << result.message.value_or("");
  ASSERT_TRUE(result.pid.has_value());
  EXPECT_TRUE(probe->listening(port));
  auto again = rt::block_on(restarter->restart("s1", "me", port, 10s));
  EXPECT_EQ(again.status, local_exec::PreviewRestartStatus::AlreadyRunning);
  // With true the restarted server is stopped as well, which the closing port shows.
  restarter->forget_session("s1", true);
  EXPECT_TRUE(testing_support::eventually([&] { return !probe->listening(port); }, 10s));
}

}  // namespace
