// Child processes through the runtime: argv, environment, working folder and pipes reach the
// program; its own process group takes signals for everything it started; dropping a child
// ends it; a program file still open for writing is retried; the reaper ends an orphan whose
// owner ended.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "proc/child.h"
#include "proc/lifetimes.h"
#include "proc/line_reader.h"
#include "rt/runtime.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProcTest : public ::testing::Test {
 protected:
  ProcTest() : rt_(2, 2) {
    rt_.start();
    dir_ = fs::temp_directory_path() / ("proc-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  ~ProcTest() override { fs::remove_all(dir_); }

  proc::Command sh(std::string script) {
    proc::Command c;
    c.program = "/bin/sh";
    c.args = {"-c", std::move(script), "sh"};
    return c;
  }

  rt::Runtime rt_;
  fs::path dir_;
};

asio::awaitable<std::string> read_all(proc::ReadPipe& p) {
  std::string out;
  char buf[512];
  for (;;) {
    auto reading = p.read_some(buf, sizeof buf);
    auto got = co_await std::move(reading);
    if (!got || *got == 0) co_return out;
    out.append(buf, *got);
  }
}

// Alive and not a zombie.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

template <class Pred>
bool eventually(Pred pred) {
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST_F(ProcTest, ProgramGetsArgumentsEnvironmentFolderAndPipes) {
  ::setenv("PROC_TEST_DROPPED", "x", 1);
  auto c = sh(R"sh(printf '%s|%s|%s|%s|%s' "$1" "$PROC_TEST_SET" "${PROC_TEST_DROPPED-unset}" "$(pwd)" "$ZV_OWNER"; )sh"
              R"sh(echo oops >&2; exit 3)sh");
  c.args.push_back("first arg");
  // A mark the command names itself never replaces its owner's.
  c.env_set = {{"PROC_TEST_SET", "v=1"}, {std::string(proc::kOwnerVar), "another.1"}};
  c.owner = proc::Owner::create();
  c.env_remove = {"PROC_TEST_DROPPED"};
  c.cwd = dir_;
  c.err = proc::Stdio::Pipe;
  auto [out, err, code] = rt::block_on([&]() -> asio::awaitable<std::tuple<std::string, std::string, int>> {
    auto child = proc::Child::spawn(c);
    EXPECT_TRUE(child) << child.error().message();
    auto so = child->take_stdout();
    auto se = child->take_stderr();
    EXPECT_FALSE(child->take_stdout()) << "a pipe is taken once";
    auto a = read_all(*so);
    std::string o = co_await std::move(a);
    auto b = read_all(*se);
    std::string e = co_await std::move(b);
    auto waiting = child->wait();
    proc::ExitStatus st = co_await std::move(waiting);
    co_return std::tuple{o, e, st.code().value_or(-1)};
  }());
  EXPECT_EQ(out, "first arg|v=1|unset|" + fs::canonical(dir_).string() + "|" + c.owner->mark());
  EXPECT_EQ(err, "oops\n");
  EXPECT_EQ(code, 3);
}

TEST_F(ProcTest, StdinIsWrittenAndClosedAndLinesComeBack) {
  auto c = sh("cat");
  c.in = proc::Stdio::Pipe;
  auto lines = rt::block_on([&]() -> asio::awaitable<std::vector<std::string>> {
    auto child = proc::Child::spawn(c);
    auto in = child->take_stdin();
    auto out = child->take_stdout();
    // The lazy write reads its bytes when awaited: they must outlive this statement.
    const std::string text = "one\n" + std::string(20000, 'x') + "\nlast";  // longer than the reader's buffer
    auto w = in->write_all(text);
    EXPECT_TRUE(co_await std::move(w));
    in->close();
    auto w2 = in->write_all("more");
    EXPECT_FALSE(co_await std::move(w2)) << "a closed pipe refuses writes";
    proc::LineReader reader(*out);
    std::vector<std::string> got;
    for (;;) {
      auto next = reader.next_line();
      auto line = co_await std::move(next);
      if (!line || !*line) break;
      got.push_back((*line)->size() > 10 ? std::to_string((*line)->size()) : **line);
    }
    auto waiting = child->wait();
    proc::ExitStatus st = co_await std::move(waiting);
    EXPECT_EQ(st.code(), 0);
    co_return got;
  }());
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "20000", "last"}));
}

// Prints the descriptors the program was started with: those still open once the listing's own
// directory descriptor is closed again.
constexpr const char* kListFds =
    "import os\n"
    "names = os.listdir('/proc/self/fd')\n"
    "def alive(n):\n"
    "    try:\n"
    "        os.fstat(int(n))\n"
    "        return True\n"
    "    except OSError:\n"
    "        return False\n"
    "print(' '.join(sorted((n for n in names if alive(n)), key=int)))\n";

// Only the three standard streams reach the program: not a descriptor opened without
// close-on-exec (as a library might open one), not the pipes of a sibling still running, not the
// file given as its output under its own number. Started and waited for from a plain thread.
TEST_F(ProcTest, OnlyTheStandardStreamsReachTheProgram) {
  const int leaked_file = ::open("/dev/null", O_RDONLY);
  int leaked_pipe[2];
  ASSERT_EQ(::pipe(leaked_pipe), 0);
  const fs::path listing = dir_ / "fds";
  const int given = ::open(listing.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(leaked_file, 3);
  ASSERT_GE(given, 3);

  auto sibling_command = sh("cat");
  sibling_command.in = proc::Stdio::Pipe;
  auto sibling = proc::Child::spawn(sibling_command);
  ASSERT_TRUE(sibling);

  proc::Command lister;
  lister.program = "python3";
  lister.search_path = true;
  lister.args = {"-c", kListFds};
  lister.out = proc::Stdio::Fd;
  lister.out_fd = given;
  auto child = proc::Child::spawn(lister);
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_FALSE(child->take_stdout_fd().ok()) << "its output went to the file, not to a pipe";
  EXPECT_EQ(child->wait_blocking().code(), 0);
  EXPECT_EQ(child->try_wait()->code(), 0) << "the status is kept";
  std::ifstream in(listing);
  std::string fds;
  std::getline(in, fds);
  EXPECT_EQ(fds, "0 1 2");

  EXPECT_EQ(sibling->kill(SIGKILL), 0);
  EXPECT_EQ(sibling->wait_blocking().signal(), SIGKILL);
  for (int fd : {leaked_file, leaked_pipe[0], leaked_pipe[1], given}) ::close(fd);
}

// Bytes given for descriptor 3 arrive there from their start, under a keeper too, and the
// descriptor beside it that was opened without close-on-exec still does not reach the program.
TEST_F(ProcTest, DescriptorThreeCarriesTheGivenBytesAlone) {
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  for (bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "kept" : "plain");
    const fs::path listing = dir_ / "fds";
    const int given = ::open(listing.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(given, 3);
    proc::Command c;
    c.program = "/usr/bin/python3";
    c.args = {"-c", std::string("import os\nprint(os.read(3, 100).decode() + '|', end='')\n") + kListFds};
    c.out = proc::Stdio::Fd;
    c.out_fd = given;
    c.fd3_bytes = std::string("filter\0bytes", 12);
    c.reap_descendants = kept;
    auto child = proc::Child::spawn(c);
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_EQ(child->wait_blocking().code(), 0);
    ::close(given);
    std::ifstream in(listing);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, std::string("filter\0bytes|0 1 2 3\n", 21));
  }
  ::close(leaked);
}

TEST_F(ProcTest, GroupSignalReachesGrandchildrenAndDropKillsTheChild) {
  auto c = sh("sleep 100 & echo $!; wait");
  pid_t grandchild = 0;
  pid_t leader = 0;
  int sig = rt::block_on([&]() -> asio::awaitable<int> {
    auto child = proc::Child::spawn(c);
    leader = child->pid();
    EXPECT_EQ(::getpgid(leader), leader) << "the child leads a group of its own";
    auto out = child->take_stdout();
    proc::LineReader reader(*out);
    auto next = reader.next_line();
    auto line = co_await std::move(next);
    grandchild = std::atoi(line->value_or("0").c_str());
    EXPECT_EQ(::getpgid(grandchild), leader);
    EXPECT_EQ(child->signal_group(SIGKILL), 0);
    auto waiting = child->wait();
    proc::ExitStatus st = co_await std::move(waiting);
    EXPECT_EQ(child->kill(SIGTERM), -1) << "a reaped child is not signalled";
    co_return st.signal().value_or(0);
  }());
  EXPECT_EQ(sig, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !running(grandchild); }));

  pid_t dropped = rt::block_on([&]() -> asio::awaitable<pid_t> {
    auto child = proc::Child::spawn(sh("sleep 100"));
    co_return child->pid();
  }());
  EXPECT_TRUE(eventually([&] { return !running(dropped) && !fs::exists("/proc/" + std::to_string(dropped)); }))
      << "dropped and reaped";
}

TEST_F(ProcTest, BusyProgramFileIsRetriedUntilItIsClosed) {
  fs::path prog = dir_ / "prog";
  int fd = ::open(prog.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
  ASSERT_GE(fd, 0);
  std::string body = "#!/bin/sh\necho ran\n";
  ASSERT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  proc::Command c;
  c.program = prog;

  auto busy = proc::Child::spawn(c);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), std::errc::text_file_busy);

  int attempts = 0;
  auto still_busy = rt::block_on(proc::spawn_retrying(c, [&](int) { ++attempts; }));
  EXPECT_FALSE(still_busy);
  EXPECT_EQ(attempts, 20) << "21 attempts in all";

  std::string out = rt::block_on([&]() -> asio::awaitable<std::string> {
    auto started = proc::spawn_retrying(c, [&](int attempt) {
      if (attempt == 2) ::close(fd);
    });
    auto child = co_await std::move(started);
    if (!child) co_return "failed: " + child.error().message();
    auto so = child->take_stdout();
    auto all = read_all(*so);
    co_return co_await std::move(all);
  }());
  EXPECT_EQ(out, "ran\n");

  auto missing = rt::block_on([&]() -> asio::awaitable<std::expected<proc::Child, std::error_code>> {
    proc::Command none;
    none.program = dir_ / "absent";
    auto started = proc::spawn_retrying(none);
    co_return co_await std::move(started);
  }());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

// A task still waiting for its child when the runtime goes ends the child with it.
TEST(ProcTeardown, ARuntimeTornDownUnderAWaitingChildEndsIt) {
  pid_t pid = 0;
  {
    rt::Runtime runtime(1, 1);
    runtime.start();
    proc::Command c;
    c.program = "/bin/sh";
    c.args = {"-c", "sleep 30"};
    c.out = proc::Stdio::Null;
    auto child = proc::Child::spawn(c);
    ASSERT_TRUE(child);
    pid = child->pid();
    rt::spawn([](proc::Child ch) -> asio::awaitable<void> {
      auto wait = ch.wait();
      co_await std::move(wait);
    }(std::move(*child)));
  }
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped, not a zombie
}


pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return 0;
  auto close = text.rfind(')');
  return close == std::string::npos ? 0 : std::atoi(text.c_str() + close + 4);
}

// Orphans come to this process once it reaps them: one whose owner was let go is killed on
// sight, one whose owner lives runs on.
// A task of the event loop reaps its children (try_wait, a dropped Child) while a blocking
// thread may be forking or waiting for an exec under the spawn lock: the reap never waits for it.
TEST_F(ProcTest, AReapDoesNotWaitForASpawnInProgress) {
  for (bool dropped : {false, true}) {
    SCOPED_TRACE(dropped ? "dropped" : "try_wait");
    auto child = proc::Child::spawn(sh("exit 3"));
    ASSERT_TRUE(child) << child.error().message();
    ASSERT_TRUE(eventually([&] { return child->ended_status().has_value(); }));
    const pid_t pid = child->pid();
    proc::lifetimes_detail::lock_spawns();  // as a spawn on another thread holds it
    auto reaping = std::async(std::launch::async, [&]() -> std::optional<int> {
      if (dropped) {
        proc::Child gone = std::move(*child);
        return std::nullopt;
      }
      auto st = child->try_wait();
      return st ? st->code() : std::nullopt;
    });
    const bool done = reaping.wait_for(5s) == std::future_status::ready;
    proc::lifetimes_detail::unlock_spawns();
    EXPECT_TRUE(done) << "the reap waited for the spawn lock";
    const std::optional<int> code = reaping.get();
    if (!dropped) EXPECT_EQ(code, 3);
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "reaped";
  }
}

TEST_F(ProcTest, TheReaperKillsAnOrphanWhoseOwnerEndedAndSparesAnother) {
  proc::start_reaping();
  // A "sleep" left running by a shell that ended at once: an orphan carrying `owner`'s mark.
  auto orphan_of = [&](const std::shared_ptr<proc::Owner>& owner) -> pid_t {
    const fs::path pid_file = dir_ / "pid";
    const int out = ::open(pid_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(out, 0);
    auto c = sh("sleep 600 & echo $!");
    c.owner = owner;
    c.out = proc::Stdio::Fd;
    c.out_fd = out;
    auto child = proc::Child::spawn(c);
    ::close(out);
    if (!child) {
      ADD_FAILURE() << child.error().message();
      return 0;
    }
    EXPECT_EQ(child->wait_blocking().code(), 0);
    std::ifstream in(pid_file);
    pid_t pid = 0;
    in >> pid;
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(eventually([&] { return parent_of(pid) == ::getpid(); })) << "the orphan came here";
    return pid;
  };
  auto lives = proc::Owner::create();
  auto ends = proc::Owner::create();
  const pid_t spared = orphan_of(lives);
  const pid_t killed = orphan_of(ends);
  ASSERT_GT(spared, 0);
  ASSERT_GT(killed, 0);
  ASSERT_TRUE(running(killed));

  ends->end();
  // Gone from the table: killed in one round and reaped in a later one, so a whole round
  // passed over the other orphan after its owner's end.
  EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(killed)); }));
  EXPECT_TRUE(running(spared));

  lives->end();
  EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(spared)); }));
  // Whatever a failure above left, by its mark: nothing of the test outlives it.
  for (const auto& owner : {lives, ends}) owner->signal(SIGKILL);
}

// The state letter of /proc/<pid>/stat; 0 once the pid is gone.
char state_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return 0;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : 0;
}

// A stopped process takes a moment to end once killed: when the end of everything below says
// so, none of them runs any more, though nobody reaped them yet.
TEST_F(ProcTest, EndingEverythingBelowReturnsOnceStoppedChildrenAreGone) {
  std::vector<proc::Child> children;
  for (int i = 0; i < 4; ++i) {
    auto c = sh("sleep 600");
    c.out = proc::Stdio::Null;
    auto child = proc::Child::spawn(c);
    ASSERT_TRUE(child) << child.error().message();
    ASSERT_EQ(::kill(child->pid(), SIGSTOP), 0);
    children.push_back(std::move(*child));
  }
  for (auto& child : children) EXPECT_TRUE(eventually([&] { return state_of(child.pid()) == 'T'; }));

  EXPECT_TRUE(proc::end_everything_below(2s));
  for (auto& child : children) {
    EXPECT_FALSE(running(child.pid())) << "state " << state_of(child.pid());
    EXPECT_EQ(child.wait_blocking().signal(), SIGKILL);
  }
}

}  // namespace
