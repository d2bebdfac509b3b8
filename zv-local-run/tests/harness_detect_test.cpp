// Harness detection: the version grammar, the search folders, which file counts as a program,
// and the "--version" probe of each kind with stand-in programs, bounded and leaving nothing
// running.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "eventually.h"
#include "fake_program.h"
#include "harness/detect.h"
#include "json/write.h"
#include "rt/runtime.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using harness::DetectStatus;
using harness::HarnessKind;
using testing_support::TempDir;
using testing_support::write_program;

using testing_support::env_of;

// The first word with three numeric parts wins: in "tool 1.2 build 3.4.5" the word 1.2 is passed
// over. Parts must fit 64 unsigned bits, so 18446744073709551615 is accepted and the next number
// up is not. Leading zeros and a plus sign vanish, a bare plus is refused, and a fourth part is
// ignored.
TEST(HarnessDetect, VersionGrammar) {
  struct Case {
    const char* text;
    const char* version;  // nullptr: none
  } cases[] = {
      {"2.1.310 (Claude Code)", "2.1.310"},
      {"codex-cli 0.46.0", "0.46.0"},
      {"v1.2.3", "1.2.3"},
      {"1.2.3-beta.4", "1.2.3"},
      {"01.02.003", "1.2.3"},
      {"1.2", nullptr},
      {"1.2.x", nullptr},
      {"tool 1.2 build 3.4.5", "3.4.5"},
      {"(9.8.7)", "9.8.7"},
      {"+1.+2.3", "1.2.3"},
      {"1.+.3", nullptr},
      {"18446744073709551616.0.0", nullptr},
      {"18446744073709551615.0.0", "18446744073709551615.0.0"},
      {"1.2.3.4", "1.2.3"},
      {"version\u00A01.2.3", "1.2.3"},  // no-break space separates words
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto v = harness::detect::parse_version(c.text);
    if (!c.version) {
      EXPECT_FALSE(v) << c.text;
    } else {
      ASSERT_TRUE(v) << c.text;
      // Comparing the formatted text also checks that leading zeros are gone: 01.02.003 comes back
      // as 1.2.3.
      EXPECT_EQ(harness::detect::format_version(*v), c.version) << c.text;
    }
  }
  EXPECT_LT((harness::detect::Version{2, 1, 31}), (harness::detect::Version{2, 1, 310}));
}

// Kind names are neither trimmed nor folded to lower case, so a near miss is unknown and not
// silently taken for a kind.
TEST(HarnessDetect, KindNamesAreExact) {
  EXPECT_EQ(harness::parse_kind("deepseek_dsh"), HarnessKind::DeepseekDsh);
  for (const char* bad : {"Codex", " codex", "codex ", "dsh", "claude", ""}) EXPECT_EQ(harness::parse_kind(bad), std::nullopt) << bad;
}

TEST(HarnessDetect, SearchFolders) {
  const std::vector<fs::path> tail = {"/opt/homebrew/bin", "/usr/local/bin"};
  // The order is part of the expectation, since the search takes the first match: a program in
  // .local/bin hides one of the same name in .cargo/bin.
  auto home_dirs = [](const std::string& h) {
    std::vector<fs::path> out;
    for (const char* s : {".local/bin", ".claude/local", ".npm-global/bin", ".bun/bin", ".volta/bin", ".cargo/bin"})
      out.push_back(fs::path(h) / s);
    return out;
  };
  auto dirs = harness::detect::default_search_dirs(env_of({{"HOME", "/h"}}));
  auto want = home_dirs("/h");
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(dirs, want) << "no PATH";

  // Folders are compared without their trailing slashes but kept as first spelled. So "/a/" and
  // "/b" are dropped as repeats of "/a" and "/b//", and the fixed "/usr/local/bin" is not added
  // again, which leaves only "/opt/homebrew/bin" to append.
  dirs = harness::detect::default_search_dirs(env_of({{"PATH", "/a::/usr/local/bin/:/b//:/a/:/b"}}));
  EXPECT_EQ(dirs, (std::vector<fs::path>{"/a", "", "/usr/local/bin/", "/b//", "/opt/homebrew/bin"}))
      << "no HOME; an empty entry stays, duplicates keep their first place";
}

class DetectProbe : public ::testing::Test {
 protected:
  DetectProbe() : rt_(2, 1) { rt_.start(); }

  // Searches only the folders given, so programs installed on the machine running the test cannot
  // change the result.
  harness::Detected probe(HarnessKind kind, std::vector<fs::path> dirs, std::chrono::milliseconds limit = 5s) {
    harness::DetectOptions o;
    o.search_dirs = std::move(dirs);
    o.timeout = limit;
    return rt::block_on(harness::detect::detect_one(o, kind));
  }

  rt::Runtime rt_;
  TempDir tmp_;
};

TEST_F(DetectProbe, FindsTheFirstExecutableRegularFile) {
  fs::path a = tmp_ / "a", b = tmp_ / "b", c = tmp_ / "c";
  // Directories usually carry execute bits too, so a check of the permission alone would take this
  // one for the program.
  fs::create_directories(a / "claude");  // a directory of that name
  write_program(b, "claude", "echo 2.1.400");
  fs::permissions(b / "claude", fs::perms(0644));  // no execute bit
  write_program(c, "real-claude", "echo 2.1.310 '(Claude Code)'");
  fs::create_symlink(c / "real-claude", c / "claude");
  // The folders are tried in order: a directory, a file without the execute bit, a folder that
  // does not exist, and at last a link to a real program. None of the first three may stop the
  // search.
  auto found = harness::detect::find_executable({a, b, tmp_ / "missing", c}, "claude");
  EXPECT_EQ(found, c / "claude") << "reported under the link's own path";

  auto d = probe(HarnessKind::ClaudeCode, {a, b, c});
  EXPECT_EQ(d.path, (c / "claude").string());
  EXPECT_EQ(d.version, "2.1.310");
  EXPECT_EQ(d.status, DetectStatus::Ok);
}

TEST_F(DetectProbe, ClassifiesWhatTheProgramsPrint) {
  fs::path old_dir = tmp_ / "old", silent = tmp_ / "silent", codex = tmp_ / "codex";
  // One below the minimum version, so the comparison is tested right at its edge.
  write_program(old_dir, "claude", "echo 2.1.309");
  write_program(silent, "claude", "exit 0");
  write_program(codex, "codex", "echo codex-cli 0.46.0");

  auto old = probe(HarnessKind::ClaudeCode, {old_dir});
  EXPECT_EQ(old.status, DetectStatus::Old);
  EXPECT_EQ(old.version, "2.1.309");
  EXPECT_EQ(old.min_version, "2.1.310");

  // A clean exit does not count as success when no version was printed.
  auto quiet = probe(HarnessKind::ClaudeCode, {silent});
  EXPECT_EQ(quiet.status, DetectStatus::Unsupported);
  EXPECT_EQ(quiet.version, std::nullopt);

  // The version is read and reported, yet the status is unsupported because this kind is not
  // hostable.
  auto cx = probe(HarnessKind::Codex, {codex});
  // The field order is fixed, and a missing minimum is written as null instead of being left out.
  EXPECT_EQ(json::to_string(cx.serialize()),
            R"({"kind":"codex","path":")" + (codex / "codex").string() +
                R"(","version":"0.46.0","status":"unsupported","hostable":false,"minVersion":null,"installUrl":"https://github.com/openai/codex"})");

  auto none = probe(HarnessKind::Pi, {codex});
  EXPECT_EQ(none.status, DetectStatus::None);
  EXPECT_EQ(none.path, std::nullopt);
  EXPECT_FALSE(none.hostable);
}

TEST_F(DetectProbe, OutputIsBoundedInTimeAndSizeAndTheGroupIsEnded) {
  // Prints its version, then keeps its output open with a child in its group.
  fs::path lingering = tmp_ / "lingering";
  // The background sleep inherits the output pipe, so end of file would not come for 30 seconds.
  // Its process id goes to a file because it is the shell's child, not the test's.
  write_program(lingering, "claude", "echo 2.1.310; sleep 30 & echo $! > " + (tmp_ / "pid").string() + "; wait");
  auto start = std::chrono::steady_clock::now();
  auto d = probe(HarnessKind::ClaudeCode, {lingering}, 300ms);
  // Far below the 30 seconds of the sleep, so a pass means that the probe did not wait for the
  // pipe to close.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(d.status, DetectStatus::Unsupported) << "what came before the limit is discarded";
  EXPECT_EQ(d.version, std::nullopt);
  pid_t grandchild = testing_support::read_pid(tmp_ / "pid");
  EXPECT_GT(grandchild, 0);
  // Polled, since a killed process may take a moment to disappear.
  EXPECT_TRUE(testing_support::eventually([&] { return !testing_support::process_running(grandchild); }));

  // Endless output: only the first 4,096 to 5,119 bytes are read.
  fs::path chatty = tmp_ / "chatty";
  write_program(chatty, "claude", "while :; do echo xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx; done");
  // Calls the reading step directly, because a detection result does not carry the raw text whose
  // size is checked here.
  auto read = rt::block_on([&]() -> boost::asio::awaitable<std::optional<std::string>> {
    proc::Command c;
    c.program = chatty / "claude";
    auto child = proc::Child::spawn(c);
    auto out = child->take_stdout();
    auto reading = harness::detect::read_probe_output(*child, *out, 5s);
    auto text = co_await std::move(reading);
    // The program is still printing when the read returns, so it has to be ended explicitly before
    // the coroutine finishes.
    auto ending = harness::detect::end_probe(*child);
    co_await std::move(ending);
    co_return text;
  }());
  ASSERT_TRUE(read);
  EXPECT_GT(read->size(), 4095u);
  EXPECT_LE(read->size(), 5119u);

  // A version printed just before the exit is kept.
  fs::path quick = tmp_ / "quick";
  // Neither the failing exit status nor the missing newline costs the version.
  write_program(quick, "claude", "printf '2.1.311'; exit 1");
  EXPECT_EQ(probe(HarnessKind::ClaudeCode, {quick}).version, "2.1.311");
}

// A probe that exits while a child of its group keeps the output open: the read sees the exit
// but leaves the probe unreaped, so when its group is signalled the id still names that group
// and no other process; ending the probe kills the group and reaps the probe.
TEST_F(DetectProbe, TheGroupIsSignalledBeforeTheProbeIsReaped) {
  // WNOWAIT leaves the child waitable, so the check does not itself reap the probe, and WNOHANG
  // keeps it from blocking. An unreaped child gives 0, whether running or exited; a reaped one
  // fails with ECHILD.
  auto reaped = [](pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
  };
  fs::path quick = tmp_ / "quick";
  // Without a wait at the end, the shell exits at once while the sleep still holds the output
  // open.
  write_program(quick, "claude", "echo 2.1.311; sleep 30 & echo $! > " + (tmp_ / "pid").string());
  rt::block_on([&]() -> boost::asio::awaitable<void> {
    proc::Command c;
    c.program = quick / "claude";
    auto child = proc::Child::spawn(c);
    EXPECT_TRUE(child);
    // ASSERT macros use a plain return, which a coroutine does not allow, so the failure is noted
    // above and the coroutine is left by hand.
    if (!child) co_return;
    auto out = child->take_stdout();
    auto reading = harness::detect::read_probe_output(*child, *out, 5s);
    auto text = co_await std::move(reading);
    // The text survives although the pipe never reached its end: seeing the probe's exit is enough
    // to finish the read.
    EXPECT_EQ(text, "2.1.311\n");
    EXPECT_FALSE(reaped(child->pid())) << "the read reaped the probe";
    auto ending = harness::detect::end_probe(*child);
    co_await std::move(ending);
    EXPECT_TRUE(reaped(child->pid()));
  }());
  pid_t grandchild = testing_support::read_pid(tmp_ / "pid");
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(testing_support::eventually([&] { return !testing_support::process_running(grandchild); }));
}

TEST_F(DetectProbe, AllKindsInOrder) {
  fs::path bin = tmp_ / "bin";
  write_program(bin, "dsh", "echo dsh 1.0.0");
  write_program(bin, "claude", "echo 2.1.320");
  harness::DetectOptions o;
  o.search_dirs = {bin};
  // The result has an entry for each kind, found or not, in the order of kAllKinds, so a caller
  // can rely on the positions. With two programs in the folder, the remaining entries, such as
  // index 2, say None.
  auto list = rt::block_on(harness::detect::detect_all(o));
  ASSERT_EQ(list.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(list[i].kind, harness::kAllKinds[i]);
  EXPECT_EQ(list[0].status, DetectStatus::Ok);
  EXPECT_EQ(list[5].status, DetectStatus::Unsupported);
  EXPECT_EQ(list[5].version, "1.0.0");
  EXPECT_EQ(list[2].status, DetectStatus::None);
}

}  // namespace
