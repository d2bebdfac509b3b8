// Platform helpers: home lookups, wait statuses, group signals, os-release, machine key, cwd.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "platform/hardware.h"
#include "platform/home.h"
#include "platform/os_info.h"
#include "platform/private_dir.h"
#include "platform/proc_probe.h"
#include "platform/process_status.h"
#include "unicode/text.h"
#include "temp_dir.h"

namespace {

// Checks the platform helpers partly on made-up input and partly on the live system. The env
// helper hands the home lookups a map in place of the real environment; wait statuses, os-release
// text and machine ids are likewise passed in as plain values. The remaining tests act on the
// process itself: they change HOME or TMPDIR and put them back at the end, and fork children that
// are reaped before the test finishes. Since the environment belongs to the whole process, these
// tests can't run beside others on threads.
platform::EnvSource env(std::map<std::string, std::string> m) {
  return [m = std::move(m)](std::string_view name) -> std::optional<std::string> {
    auto it = m.find(std::string(name));
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

TEST(PlatformHome, EnvironmentLookups) {
  EXPECT_EQ(platform::home_from_env(env({{"HOME", "   "}})), std::nullopt);
  // U+3000 is the ideographic space: blankness is judged by Unicode whitespace, not only ASCII.
  EXPECT_EQ(platform::home_from_env(env({{"HOME", "\u3000"}})), std::nullopt);
  // Trimming only decides whether the value is blank; the value itself comes back with its spaces.
  EXPECT_EQ(platform::home_from_env(env({{"HOME", " /Users/a "}})), " /Users/a ");
  EXPECT_EQ(platform::home_from_env(env({})), std::nullopt);

  // With the Windows flag the blank USERPROFILE is passed over and drive and path are joined,
  // ahead of HOME. Without it only HOME counts.
  auto win = env({{"USERPROFILE", " "}, {"HOMEDRIVE", "C:"}, {"HOMEPATH", "\\Users\\a"}, {"HOME", "/h"}});
  EXPECT_EQ(platform::home_from_env_for(win, true), "C:\\Users\\a");
  EXPECT_EQ(platform::home_from_env_for(win, false), "/h");
  // A drive without HOMEPATH is no home, so the lookup falls through to HOME.
  EXPECT_EQ(platform::home_from_env_for(env({{"HOMEDRIVE", "C:"}, {"HOME", "/h"}}), true), "/h");
  EXPECT_EQ(platform::home_from_env_for(env({{"USERPROFILE", "C:\\u"}, {"HOME", "/h"}}), true), "C:\\u");

  const char* old = std::getenv("HOME");
  // Copied at once, because setenv may invalidate the text getenv points to; later the old pointer
  // serves only as a was-it-set test.
  std::string saved = old ? old : "";
  ::setenv("HOME", "   ", 1);
  // Unlike home_from_env, home_dir takes a blank value as a path; only an empty or unset HOME
  // gives none.
  EXPECT_EQ(platform::home_dir(), std::filesystem::path("   "));
  ::setenv("HOME", "/tmp/\xff", 1);  // not UTF-8, still a home
  EXPECT_EQ(platform::home_dir(), std::filesystem::path("/tmp/\xff"));
  ::setenv("HOME", "", 1);
  EXPECT_EQ(platform::home_dir(), std::nullopt);
  ::unsetenv("HOME");
  EXPECT_EQ(platform::home_dir(), std::nullopt);
  if (old) ::setenv("HOME", saved.c_str(), 1);
}

TEST(PlatformProcess, ExitCodes) {
  EXPECT_EQ(platform::exit_code(0), 0);
  // The inputs are raw wait statuses: the exit code sits in the second byte, so 256 is exit 1,
  // while a signal sits in the low bits and is reported as 128 plus its number, 9 becoming 137.
  EXPECT_EQ(platform::exit_code(256), 1);
  EXPECT_EQ(platform::exit_code(9), 137);
  EXPECT_EQ(platform::exit_code(15), 143);
  // A low byte of 0x7F means stopped, not ended, so there is no exit code yet.
  EXPECT_EQ(platform::exit_code(0x117F), std::nullopt);
}

TEST(PlatformProcess, SignalGroupEndsTheGroupAndRefusesOwnOrInit) {
  // To killpg, 0 means the caller's own group, and a group of 1 negated for kill would reach every
  // process it may signal. Such numbers must be turned down before any signal is sent.
  EXPECT_EQ(platform::signal_group(0, false), -1);
  EXPECT_EQ(platform::signal_group(1, true), -1);
  EXPECT_EQ(platform::signal_group(-5, true), -1);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must not return into the test runner, or the remaining tests would run twice; _exit
  // also skips the exit handlers copied from the parent.
  if (child == 0) {
    ::setpgid(0, 0);
    ::pause();
    ::_exit(0);
  }
  ::setpgid(child, child);  // either side may win the race; both ask for the same group
  // Wait until the child leads its own group before signalling it.
  for (int i = 0; i < 2000 && ::getpgid(child) != child; ++i) std::this_thread::yield();
  // The loop above gives up after 2000 yields, so this makes sure the group exists before it is
  // signalled.
  ASSERT_EQ(::getpgid(child), child);
  EXPECT_EQ(platform::signal_group(child, false), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // 143 is 128 + 15: passing false sent SIGTERM.
  EXPECT_EQ(platform::exit_code(status), 143);
}

TEST(PlatformOs, OsReleaseReading) {
  EXPECT_EQ(platform::parse_os_release("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
                                       "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"),
            (platform::OsInfo{"Debian GNU/Linux", "12"}));
  // A missing NAME falls back to Linux, but a missing or blank VERSION_ID leaves no result at all.
  EXPECT_EQ(platform::parse_os_release("VERSION_ID=3.19.1\n"), (platform::OsInfo{"Linux", "3.19.1"}));
  EXPECT_EQ(platform::parse_os_release("NAME=x\n"), std::nullopt);
  EXPECT_EQ(platform::parse_os_release("VERSION_ID=\"  \"\n"), std::nullopt);
  std::string long_version(40, '9');
  EXPECT_EQ(platform::parse_os_release("VERSION_ID=" + long_version)->version, std::string(32, '9'));
  // The limit of 32 counts characters, not bytes: two two-byte letters leave room for 30 nines, 34
  // bytes in total.
  EXPECT_EQ(platform::parse_os_release("VERSION_ID=\xc3\xa9\xc3\xa9" + long_version)->version,
            "\xc3\xa9\xc3\xa9" + std::string(30, '9'));
  // This machine has an os-release.
  EXPECT_TRUE(platform::os_info().has_value());
}

TEST(PlatformHardware, MachineKeyIsStableAndDoesNotExposeTheId) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  auto a = hardware::uuid_from_machine_id(id + "\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a, hardware::uuid_from_machine_id(id));
  EXPECT_EQ(a->size(), 36u);
  // In the 8-4-4-4-12 layout index 14 opens the third group, where a UUID keeps its version digit.
  EXPECT_EQ((*a)[14], '4');
  EXPECT_EQ(a->find("0123456"), std::string::npos);
  EXPECT_NE(a, hardware::uuid_from_machine_id("1123456789abcdef0123456789abcdef"));
  EXPECT_EQ(hardware::uuid_from_machine_id(""), std::nullopt);
  EXPECT_EQ(hardware::uuid_from_machine_id("uninitialized"), std::nullopt);
  // The right length is not enough: g is no hex digit.
  EXPECT_EQ(hardware::uuid_from_machine_id(std::string(32, 'g')), std::nullopt);
}

TEST(PlatformProc, CwdOfAProcess) {
  testing_support::TempDir dir;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::chdir(dir.path().c_str()) != 0) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  std::optional<std::string> seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Until the child has run chdir it still shows the directory inherited through fork, so the
  // lookup is repeated for up to five seconds.
  while (std::chrono::steady_clock::now() < deadline) {
    seen = proc_probe::cwd(static_cast<std::uint32_t>(child));
    if (seen == dir.path().string()) break;
    std::this_thread::yield();
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(seen, dir.path().string());
  EXPECT_EQ(proc_probe::cwd(0), std::nullopt);
  // This number exceeds the largest signed 32-bit value, so it can't be the id of a real process.
  EXPECT_EQ(proc_probe::cwd(4'000'000'000u), std::nullopt);
}

TEST(PlatformText, LossyUtf8ReplacesEachBadSequence) {
  // The literal is split because a hex escape would otherwise take the b as another digit.
  EXPECT_EQ(unicode::utf8_lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(unicode::utf8_lossy("\xe2\x82"), "\xEF\xBF\xBD");  // truncated sequence: one mark
  // These bytes would encode a surrogate, which UTF-8 forbids. The sequence already fails at its
  // second byte, so each byte gets its own mark, unlike the truncated one above.
  EXPECT_EQ(unicode::utf8_lossy("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(unicode::utf8_lossy("\xe2\x82\xac"), "\xe2\x82\xac");
}

// The private folder: 0700 and new; what a command does at a held file's name changes nothing
// read through it; it is gone with remove(). Making one removes the folders of runs that are
// gone, and only those: ours, closed, real folders of a process that no longer exists.
TEST(PrivateDir, HeldFilesAndTheFoldersOfRunsThatAreGone) {
  testing_support::TempDir tmp;
  const char* old = ::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  // Drops a folder made earlier in this process, so that root() below makes a new one under the
  // changed TMPDIR.
  private_dir::remove();
  // A child that exits at once and is reaped yields a process id that no longer exists; unreaped,
  // it would still count as existing.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  const std::string gone = "zv-helper-" + std::to_string(dead) + "-";
  // The mode is set by a separate chmod because the umask limits what directory creation grants.
  const auto folder = [&](const std::string& name, mode_t mode) {
    std::filesystem::create_directories(tmp / name);
    ::chmod((tmp / name).c_str(), mode);
    testing_support::write_file(tmp / name / "f", "x");
  };
  // Only this folder meets every condition for removal; each of the others fails one: open mode,
  // living process, foreign name, symbolic link or held lock.
  folder(gone + "a", 0700);
  folder(gone + "open", 0755);
  folder("zv-helper-" + std::to_string(::getppid()) + "-live", 0700);
  folder("kept", 0700);
  std::filesystem::create_directory_symlink(tmp / "kept", tmp / (gone + "link"));
  // A run whose process id looks gone from here (it runs in another PID namespace) but which
  // still holds its folder's lock.
  folder(gone + "held", 0700);
  // An flock belongs to the open file description, so this one also holds against another open of
  // the folder within the same process.
  const posix::UniqueFd lock(::open((tmp / (gone + "held")).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);

  auto root = private_dir::root();
  ASSERT_TRUE(root);
  // The returned path has its links resolved, hence the canonical form of the temporary folder.
  EXPECT_EQ(root->parent_path(), std::filesystem::canonical(tmp.path()));
  EXPECT_EQ(std::filesystem::status(*root).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_FALSE(std::filesystem::exists(tmp / (gone + "a")));
  for (const std::string name :
       {gone + "open", gone + "held", "zv-helper-" + std::to_string(::getppid()) + "-live", std::string("kept")}) {
    EXPECT_TRUE(std::filesystem::exists(tmp / name / "f")) << name;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(tmp / (gone + "link")));
  // This run holds its own folder the same way.
  const posix::UniqueFd mine(::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_NE(::flock(mine.get(), LOCK_EX | LOCK_NB), 0);

  auto held = private_dir::HeldFile::create("held");
  ASSERT_TRUE(held);
  ASSERT_EQ(::pwrite(held->fd(), "mine", 4, 0), 4);
  // The name is given to a FIFO while the descriptor stays open. A read that reopened the path
  // would not find these bytes; one through the descriptor still does.
  std::filesystem::remove(held->path());
  ASSERT_EQ(::mkfifo(held->path().c_str(), 0600), 0);
  EXPECT_EQ(held->read(64).value_or("?"), "mine");
  // Four bytes against a bound of three give no value, not a shortened one.
  EXPECT_FALSE(held->read(3));  // more than the bound
  EXPECT_FALSE(private_dir::HeldFile::create("held"));  // never an existing name

  private_dir::remove();
  EXPECT_FALSE(std::filesystem::exists(*root));
  old ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR");
}

}  // namespace
