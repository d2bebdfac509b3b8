// A writer killed with SIGKILL in the middle of its writes leaves a state file that opens and
// holds every write the store had acknowledged, with outbox numbering that still never repeats.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "store/sqlite.h"
#include "build_paths.h"
#include "store/store.h"
#include "temp_dir.h"

namespace {

using testing_support::TempDir;

// What the child reported as done before it died.
struct Reported {
  std::map<std::string, std::int64_t> puts;
  std::vector<std::int64_t> pushes;  // in the order they were given
  std::set<std::int64_t> acks;
  std::size_t lines = 0;
};

void take_line(const std::string& line, Reported& out) {
  std::istringstream in(line);
  std::string what;
  in >> what;
  if (what == "put") {
    std::string key;
    std::int64_t value = 0;
    in >> key >> value;
    out.puts[key] = value;
  } else if (what == "push") {
    std::int64_t seq = 0;
    in >> seq;
    out.pushes.push_back(seq);
  } else if (what == "ack") {
    std::int64_t seq = 0;
    in >> seq;
    out.acks.insert(seq);
  }
  ++out.lines;
}

// Runs the writer, kills it once it has reported `kill_after` lines, then reads every line it
// managed to send before it died. Each wait is bounded.
Reported run_and_kill(const std::filesystem::path& db, std::int64_t first_key,
                      std::size_t kill_after) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::string db_arg = db.string();
  std::string first = std::to_string(first_key);
  std::string writer = STORE_CRASH_WRITER;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl(writer.c_str(), writer.c_str(), db_arg.c_str(), first.c_str(), "run-1",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);

  Reported got;
  std::string pending;
  bool killed = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "writer did not report in time";
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;  // the child is gone and the pipe drained
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      take_line(pending.substr(0, nl), got);
      pending.erase(0, nl + 1);
    }
    if (!killed && got.lines >= kill_after) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
  }
  ::close(fds[0]);
  if (!killed) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the writer must have died by the kill, status " << status;
  return got;
}

TEST(StoreCrash, KilledWriterLosesNoAcknowledgedWrite) {
  TempDir dir;
  auto db = dir / "data" / "helper.sqlite3";
  std::map<std::string, std::int64_t> puts;
  std::set<std::int64_t> pushed;
  std::set<std::int64_t> acked;
  std::int64_t highest = 0;

  // Several rounds on the same file, each killed at a different point of its stream.
  std::int64_t first_key = 0;
  for (std::size_t kill_after : {37u, 400u, 1501u}) {
    Reported r = run_and_kill(db, first_key, kill_after);
    ASSERT_GE(r.lines, kill_after);
    first_key += static_cast<std::int64_t>(r.puts.size()) + 1;
    puts.insert(r.puts.begin(), r.puts.end());
    for (std::int64_t seq : r.pushes) {
      EXPECT_GT(seq, highest) << "an outbox number was given twice";
      highest = std::max(highest, seq);
      pushed.insert(seq);
    }
    acked.insert(r.acks.begin(), r.acks.end());

    auto s = store::Store::open(db);
    ASSERT_TRUE(s) << s.error().message;
    {
      auto raw = sqlite::Connection::open(db.string(), SQLITE_OPEN_READONLY);
      ASSERT_TRUE(raw);
      auto check = raw->prepare("PRAGMA integrity_check");
      ASSERT_TRUE(check);
      ASSERT_TRUE(check->step().value_or(false));
      EXPECT_EQ(check->text(0).value_or(""), "ok");
    }
    for (const auto& [key, value] : puts) {
      EXPECT_EQ(s->get<std::int64_t>(key).value(), value) << key;
    }

    auto rows = s->outbox_pending("run-1", 1'000'000);
    ASSERT_TRUE(rows);
    std::set<std::int64_t> present;
    for (const auto& row : *rows) present.insert(row.local_seq);
    for (std::int64_t seq : acked) EXPECT_FALSE(present.contains(seq)) << "acked " << seq;
    // A pushed row may be missing only if an acknowledgement of it committed and the child
    // died before reporting it: such a batch takes at most the four oldest unacked rows.
    std::size_t unreported_gone = 0;
    std::size_t rank = 0;
    for (std::int64_t seq : pushed) {
      if (acked.contains(seq)) continue;
      if (!present.contains(seq)) {
        EXPECT_LT(rank, 4u) << "pushed row " << seq << " lost";
        ++unreported_gone;
      }
      ++rank;
    }
    EXPECT_LE(unreported_gone, 4u);
    for (std::int64_t seq : pushed) {
      if (!present.contains(seq)) acked.insert(seq);
    }
  }
}

}  // namespace
