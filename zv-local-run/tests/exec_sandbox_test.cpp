// The read-only sandbox around real commands: writes fail outside the temporary places (also
// for root), sensitive content reads empty, start-up files read but do not change, the filter
// refuses unix sockets, keyrings and io_uring. Fixtures live outside every writable place.

#include <gtest/gtest.h>

#include <linux/keyctl.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "build_paths.h"
#include "eventually.h"
#include "json/value.h"
#include "local_exec/exec/executor.h"
#include "local_exec/exec/foreground.h"
#include "local_exec/policy/path_parts.h"
#include "local_exec/policy/sensitive.h"
#include "local_exec/sandbox/sandbox.h"
#include "local_exec/sandbox/session_space.h"
#include "platform/private_dir.h"
#include "log_capture.h"
#include "process_table.h"
#include "rt/runtime.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::sleeping;
using namespace std::chrono_literals;
using local_exec::SensitiveMode;
using testing_support::read_file;
using testing_support::write_file;

// Every sandbox: its own PID namespace, /proc, /dev and session, no capabilities, gone with bwrap.
const std::vector<std::string> kBase = {"--ro-bind",     "/",          "/",          "--dev",    "/dev",
                                        "--proc",        "/proc",      "--unshare-pid", "--new-session",
                                        "--die-with-parent", "--cap-drop", "ALL"};

const sandbox::EmptyFile kEmpty{"/F", "/F/E"};

json::Value read_only(bool on) { return json::Object{{"read_only", on}}; }

// The fixtures lie outside every place the sandbox leaves writable.
fs::path fixture_parent() { return testing_support::folder_outside(local_exec::ReadOnlySandbox::create({}, {}).writable()); }

class Sandbox : public ::testing::Test {
 protected:
  Sandbox() : rt_(2, 1) {
    rt_.start();
    std::string tmpl = (fixture_parent() / "tandrel-sandbox-XXXXXX").string();
    base_ = ::mkdtemp(tmpl.data());
    home_ = fs::canonical(base_) / "home";
    project_ = fs::canonical(base_) / "project";
    fs::create_directories(project_);
    write_file(home_ / ".ssh" / "id_rsa", "PRIVATE-KEY-TEXT");
    write_file(home_ / ".bashrc", "# rc\n");
    write_file(home_ / ".netrc", "machine x password hunter2\n");
  }
  ~Sandbox() override { fs::remove_all(base_); }

  std::shared_ptr<local_exec::Executor> executor(SensitiveMode mode) {
    auto guard = local_exec::Sensitive::create(home_, mode);
    guard_ = guard;
    auto roots = local_exec::Roots::create({project_})->with_guard(guard);
    return local_exec::Executor::create(roots, "/bin/sh", {{"PATH", "/usr/bin:/bin"}, {"HOME", home_.string()}}, {});
  }
  json::Object run(const std::shared_ptr<local_exec::Executor>& ex, const std::string& command,
                   std::optional<local_exec::ReadOnlySandbox> sandbox) {
    auto r = rt::block_on(exec::run_foreground(ex, command, 20s, std::move(sandbox), nullptr, std::nullopt));
    EXPECT_TRUE(r.has_value());
    return r ? *r : json::Object{};
  }
  static std::string out(const json::Object& r) { return r.find("stdout")->as_string(); }
  static std::int64_t code(const json::Object& r) {
    const json::Value* v = r.find("exit_code");
    return v->is_u64() ? static_cast<std::int64_t>(v->as_u64()) : v->as_i64();
  }

  rt::Runtime rt_;
  fs::path base_, home_, project_;
  std::optional<local_exec::Sensitive> guard_;
};

TEST_F(Sandbox, BubblewrapRunsHere) {
  // Not a skip: a machine where the sandbox cannot run must fail this suite.
  EXPECT_TRUE(sandbox::available());
}

TEST_F(Sandbox, ReadOnlyCommandsCannotWriteOrReadSecrets) {
  for (auto mode : {SensitiveMode::Deny, SensitiveMode::Confirm}) {
    auto ex = executor(mode);
    auto sb = exec::read_only_sandbox(read_only(true), *guard_, {});
    ASSERT_TRUE(sb.has_value());

    auto denied = run(ex, "echo x > " + (project_ / "out").string(), sb);
    EXPECT_NE(code(denied), 0);
    EXPECT_NE(denied.find("stderr")->as_string().find("Read-only file system"), std::string::npos);
    EXPECT_FALSE(fs::exists(project_ / "out"));

    // The text check cannot see this path; the sandbox hides the content all the same.
    const std::string sneaky = "d=.ss; n=.net; cat ~/${d}h/id_rsa; cat ~/${n}rc";
    EXPECT_TRUE(guard_->command_hits(sneaky, project_).empty());
    auto hidden = run(ex, sneaky, sb);
    EXPECT_EQ(out(hidden).find("PRIVATE-KEY-TEXT"), std::string::npos);
    EXPECT_EQ(out(hidden).find("hunter2"), std::string::npos);
    EXPECT_NE(out(run(ex, sneaky, std::nullopt)).find("PRIVATE-KEY-TEXT"), std::string::npos);
    // A hidden file reads as empty rather than failing: tools that read one (git and its
    // ~/.gitconfig) keep working.
    EXPECT_EQ(out(run(ex, "cat ~/.netrc && echo empty", sb)), "empty\n");

    auto rc = run(ex, "cat ~/.bashrc; echo more >> ~/.bashrc", sb);
    EXPECT_EQ(out(rc), "# rc\n");
    EXPECT_NE(code(rc), 0);
    EXPECT_EQ(read_file(home_ / ".bashrc"), "# rc\n");

    // The temporary places stay writable.
    auto tmp = run(ex, "f=$(mktemp) && echo ok > \"$f\" && cat \"$f\" && rm \"$f\"", sb);
    EXPECT_EQ(out(tmp), "ok\n");

    // Without "read_only" the same command writes.
    EXPECT_FALSE(exec::read_only_sandbox(read_only(false), *guard_, {}));
    EXPECT_FALSE(exec::read_only_sandbox(json::Object{{"read_only", "true"}}, *guard_, {}));
    EXPECT_EQ(code(run(ex, "echo x > " + (project_ / "out").string(), std::nullopt)), 0);
    EXPECT_EQ(read_file(project_ / "out"), "x\n");
    fs::remove(project_ / "out");
  }
}

// The namespace's init has a session of its own, outside bwrap's process group: ending the group
// still ends the command and all it started, on a time-out and on a kill of a background job,
// and what a shell leaves running ends with it. Exit codes come through bwrap.
TEST_F(Sandbox, EndingTheGroupEndsTheWholeSandbox) {
  using testing_support::eventually;
  auto ex = executor(SensitiveMode::Deny);
  auto sb = exec::read_only_sandbox(read_only(true), *guard_, {});
  ASSERT_TRUE(sb);
  const std::string marker = "600." + std::to_string(::getpid());
  const std::string two = "sleep " + marker + " & sleep " + marker + "; echo late";

  EXPECT_EQ(code(run(ex, "exit 3", sb)), 3);

  auto job = ex->exec_background(two, sb);
  ASSERT_TRUE(job.has_value());
  const json::Value id = json::Object{{"background_id", job->find("background_id")->as_string()}};
  ASSERT_TRUE(eventually([&] { return sleeping(marker) == 2; }));
  ASSERT_TRUE(ex->kill_shell(id).has_value());
  EXPECT_TRUE(eventually([&] { return sleeping(marker) == 0; }));
  EXPECT_TRUE(eventually([&] {
    auto o = ex->bash_output(id);
    return o && o->find("status")->as_string() == "exited";
  }));

  auto timed = rt::block_on(exec::run_foreground(ex, two, 300ms, sb, nullptr, std::nullopt));
  ASSERT_TRUE(timed.has_value());
  EXPECT_TRUE(timed->find("timed_out")->as_bool());
  EXPECT_EQ(out(*timed), "");
  EXPECT_TRUE(eventually([&] { return sleeping(marker) == 0; }));

  EXPECT_EQ(out(run(ex, "sleep " + marker + " & echo left", sb)), "left\n");
  EXPECT_TRUE(eventually([&] { return sleeping(marker) == 0; }));
}

TEST_F(Sandbox, AllowModeAndConfirmedLocationsAreNotHidden) {
  executor(SensitiveMode::Allow);
  EXPECT_FALSE(exec::read_only_sandbox(read_only(true), *guard_, {}));

  auto ex = executor(SensitiveMode::Deny);
  auto sb = exec::read_only_sandbox(read_only(true), *guard_, {".ssh"});
  ASSERT_TRUE(sb);
  EXPECT_EQ(out(run(ex, "cat ~/.ssh/id_rsa", sb)), "PRIVATE-KEY-TEXT");
}

TEST_F(Sandbox, MountArguments) {
  write_file(home_ / ".ssh" / "config", "Host x\n");
  auto sb = local_exec::ReadOnlySandbox::create({home_ / ".ssh", home_ / ".netrc", home_ / ".gone", home_ / ".ssh/config"},
                                                {home_ / ".bashrc", home_ / ".zshrc"});
  std::vector<std::string> expected = kBase;
  for (const auto& w : sb.writable()) {
    if (w != "/dev" && fs::exists(w)) expected.insert(expected.end(), {"--bind", w.string(), w.string()});
  }
  expected.insert(expected.end(), {"--tmpfs", private_dir::root()->string()});
  const std::string ssh = (home_ / ".ssh").string(), netrc = (home_ / ".netrc").string(),
                    bashrc = (home_ / ".bashrc").string();
  expected.insert(expected.end(), {"--tmpfs", ssh, "--remount-ro", ssh, "--ro-bind", "/F/E", netrc, "--ro-bind", bashrc,
                                   bashrc, "--"});
  EXPECT_EQ(sb.bwrap_args(kEmpty, false), expected);
  expected.insert(expected.end() - 1, {"--seccomp", "3"});
  EXPECT_EQ(sb.bwrap_args(kEmpty, true), expected);
  // bwrap accepts them: the nested file is hidden with its folder.
  const json::Object accepted = run(executor(SensitiveMode::Deny), "cat ~/.ssh/config ~/.netrc; echo ok", sb);
  EXPECT_EQ(out(accepted), "ok\n") << accepted.find("stderr")->as_string();
  EXPECT_EQ(std::vector<fs::path>(sb.writable().begin(), sb.writable().begin() + 3),
            (std::vector<fs::path>{"/dev", "/tmp", "/var/tmp"}));
  // A temporary folder reached through a link is listed as given and canonical, never twice.
  testing_support::TempDir t;
  fs::create_directory(t / "real");
  fs::create_directory_symlink(t / "real", t / "link");
  const char* old = ::getenv("TMPDIR");
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", (t / "link").c_str(), 1);
  auto linked = local_exec::ReadOnlySandbox::create({}, {});
  old ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR");
  EXPECT_EQ(std::vector<fs::path>(linked.writable().begin() + 3, linked.writable().end()),
            (std::vector<fs::path>{t / "link", fs::canonical(t / "real")}));
}

// Linked locations are mounted on their targets, each once, whether given as the link or as the
// target (the guard lists both); a dangling link is left alone.
TEST_F(Sandbox, LinkedLocationsAreMountedOnTheirTargets) {
  const fs::path dot = fs::canonical(base_) / "dotfiles";
  write_file(dot / "gnupg/key", "GPG");
  write_file(dot / "bashrc", "# linked rc\n");
  fs::create_directory_symlink(dot / "gnupg", home_ / ".gnupg");
  fs::create_symlink("../dotfiles/bashrc", home_ / ".zshrc");  // relative
  fs::create_symlink(dot / "none", home_ / ".aws");
  auto sb = local_exec::ReadOnlySandbox::create({home_ / ".gnupg", dot / "gnupg", home_ / ".aws"},
                                                {home_ / ".zshrc", dot / "bashrc"});
  std::vector<std::string> expected = kBase;
  for (const auto& w : sb.writable()) {
    if (w != "/dev" && fs::exists(w)) expected.insert(expected.end(), {"--bind", w.string(), w.string()});
  }
  expected.insert(expected.end(), {"--tmpfs", private_dir::root()->string()});
  const std::string gnupg = (dot / "gnupg").string(), rc = (dot / "bashrc").string();
  expected.insert(expected.end(), {"--tmpfs", gnupg, "--remount-ro", gnupg, "--ro-bind", rc, rc, "--"});
  EXPECT_EQ(sb.bwrap_args(kEmpty, false), expected);
}

// The empty file lies in the helper's private folder, which no sandboxed command sees. One
// changed from outside (someone else of the same user) is given up for a new one: what was
// planted there is neither written nor mounted.
TEST_F(Sandbox, TheEmptyFileCannotBeSwapped) {
  const fs::path victim = base_ / "victim";
  write_file(victim, "precious");
  auto first = sandbox::empty_file();
  ASSERT_TRUE(first);
  EXPECT_EQ(fs::status(first->folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(policy::path_starts_with(first->folder, *private_dir::root()));
  EXPECT_EQ(sandbox::empty_file()->file, first->file);

  auto ex = executor(SensitiveMode::Deny);
  auto sb = exec::read_only_sandbox(read_only(true), *guard_, {});
  ASSERT_TRUE(sb);
  const std::string file = first->file.string();
  auto swap = run(ex, "rm " + file + " || ln -sf " + victim.string() + " " + file, sb);
  EXPECT_NE(code(swap), 0);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(first->file)));
  EXPECT_EQ(sandbox::empty_file()->file, first->file);

  for (bool link : {true, false}) {
    fs::remove(first->file);
    link ? fs::create_symlink(victim, first->file) : write_file(first->file, "planted");
    auto next = sandbox::empty_file();
    ASSERT_TRUE(next);
    EXPECT_NE(next->file, first->file);
    EXPECT_EQ(out(run(ex, "cat ~/.netrc; echo .", sb)), ".\n");
    EXPECT_EQ(read_file(victim), "precious");
    fs::remove(first->file);
    first = next;
  }
}

// Inside the sandbox the helper's private folder is an empty one: no file of the helper's, of
// another command or of another session is seen there, and none can be put in its place. The
// command's own cwd file is the one thing in it, and only written: the directory it ends in is
// still followed, and whatever it does at the file's name, the answer stays the same.
TEST_F(Sandbox, TheHelpersOwnFilesAreHiddenAndTheCwdFileIsItsOwn) {
  auto ex = executor(SensitiveMode::Deny);
  auto sb = exec::read_only_sandbox(read_only(true), *guard_, {});
  ASSERT_TRUE(sb);
  auto other = private_dir::HeldFile::create("zv-exec-cwd-other-session");
  ASSERT_TRUE(other);
  ASSERT_EQ(::pwrite(other->fd(), "OTHER", 5, 0), 5);
  const std::string root = private_dir::root()->string();
  auto listed = run(ex, "ls -A " + root + "; cat " + other->path().string() + "; echo > " + other->path().string() +
                            "; exit 0", sb);
  EXPECT_EQ(out(listed).find("other"), std::string::npos) << out(listed);
  EXPECT_EQ(out(listed).find("OTHER"), std::string::npos);
  EXPECT_TRUE(out(listed).starts_with("zv-exec-cwd-")) << out(listed);
  EXPECT_EQ(other->read(64).value_or(""), "OTHER");

  fs::create_directories(project_ / "sub");
  EXPECT_EQ(run(ex, "cd sub", sb).find("cwd")->as_string(), (project_ / "sub").string());
  run(ex, "cd ..", sb);
  const std::string key = (home_ / ".ssh/id_rsa").string();
  const std::vector<std::string> swaps = {"mkfifo \"$3\"", "ln -sf /dev/zero \"$3\"", "ln -sf " + key + " \"$3\"",
                                          "mv \"$3\" \"$3.x\""};
  for (const std::string& swap : swaps) {
    auto r = run(ex, "rm -f \"$3\"; " + swap + "; exit 0", sb);
    EXPECT_EQ(code(r), 0) << swap;
    EXPECT_EQ(r.find("stderr")->as_string().find("工作目录"), std::string::npos) << swap;
    EXPECT_EQ(r.find("cwd")->as_string(), project_.string()) << swap;
  }
}

// A session's read-only commands share a temporary folder of their own, kept from one command to
// the next and gone with the session: another session sees none of it, nor does anything that
// others left in the host's temporary folders show inside. What the session works on stays in
// sight though it lies there (project and home under the temporary folder), its secrets hidden.
TEST_F(Sandbox, EachSessionHasATemporaryFolderOfItsOwn) {
  testing_support::TempDir t;
  const fs::path home = fs::canonical(t.path()) / "home", project = fs::canonical(t.path()) / "project";
  write_file(home / ".ssh" / "id_rsa", "PRIVATE-KEY-TEXT");
  write_file(project / "readme", "PROJECT\n");
  fs::create_directories(project / "sub");
  const std::string name = "zv-session-" + std::to_string(::getpid());
  const fs::path left = fs::temp_directory_path() / (name + "-left");
  write_file(left, "HOST");
  auto guard = local_exec::Sensitive::create(home, SensitiveMode::Deny);
  auto session = [&] {
    auto roots = local_exec::Roots::create({project})->with_guard(guard);
    return local_exec::Executor::create(roots, "/bin/sh", {{"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}}, {});
  };
  auto a = session(), b = session();
  auto sb = exec::sandbox_under(guard, {});
  ASSERT_TRUE(sb);
  const std::string tmpdir = fs::temp_directory_path().string();
  const std::string paths = "/tmp/" + name + " /var/tmp/" + name + " " + tmpdir + "/" + name + "-t";

  auto wrote = run(a, "for f in " + paths + "; do echo A > $f; done; cat " + paths, sb);
  EXPECT_EQ(out(wrote), "A\nA\nA\n") << wrote.find("stderr")->as_string();
  EXPECT_FALSE(fs::exists("/tmp/" + name));
  EXPECT_FALSE(fs::exists("/var/tmp/" + name));
  auto other = run(b, "ls -A /tmp /var/tmp " + tmpdir + "; cat " + paths + " " + left.string() + "; exit 0", sb);
  EXPECT_EQ(out(other).find(name), std::string::npos) << out(other);
  EXPECT_EQ(out(other).find("HOST"), std::string::npos);
  EXPECT_EQ(out(run(a, "cat " + paths + " " + left.string() + " ~/.ssh/id_rsa; cat " + (project / "readme").string(), sb)),
            "A\nA\nA\nPROJECT\n");
  auto refused = run(a, "echo x > " + (project / "out").string(), sb);
  EXPECT_NE(code(refused), 0);
  EXPECT_FALSE(fs::exists(project / "out"));
  EXPECT_EQ(run(a, "cd sub", sb).find("cwd")->as_string(), (project / "sub").string());

  auto folder = a->session_temp(project).folder;
  EXPECT_TRUE(policy::path_starts_with(folder, *private_dir::root()));
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  // What the commands wrote lies in the session's space, seen only from its sandboxes.
  EXPECT_TRUE(fs::is_empty(folder));
  a->end_session();
  // Removed on the blocking pool, off the event loop that ends a session.
  EXPECT_TRUE(testing_support::eventually([&] { return !fs::exists(folder); }));
  fs::remove(left);
}

// A session's read-only commands keep no more than its bound in their temporary folder, all
// temporary paths and commands together, and nothing of it on the host. A holder that someone
// killed is replaced by an empty space, never by the host's folder; once the session is over no
// folder is made again and each command still gets no more than the bound.
TEST_F(Sandbox, TheTemporaryFolderHoldsTheSessionsBoundInAll) {
  local_exec::ExecLimits limits;
  limits.temp_bytes = 1 << 20;
  auto guard = local_exec::Sensitive::create(home_, SensitiveMode::Deny);
  auto roots = local_exec::Roots::create({project_})->with_guard(guard);
  auto ex = local_exec::Executor::create(roots, "/bin/sh", {{"PATH", "/usr/bin:/bin"}, {"HOME", home_.string()}}, limits);
  auto sb = exec::sandbox_under(guard, {});
  ASSERT_TRUE(sb);
  const std::string write = "head -c 700000 /dev/zero > ";
  const json::Object first = run(ex, write + "/tmp/a", sb);
  ASSERT_EQ(code(first), 0) << first.find("stderr")->as_string();
  const json::Object second = run(ex, write + "/var/tmp/b", sb);
  EXPECT_NE(code(second), 0);
  EXPECT_NE(second.find("stderr")->as_string().find("No space left"), std::string::npos)
      << second.find("stderr")->as_string();
  EXPECT_EQ(out(run(ex, "wc -c < /tmp/a", sb)), "700000\n");
  const sandbox::SessionTemp temp = ex->session_temp(project_);
  EXPECT_TRUE(fs::is_empty(temp.folder));
  ASSERT_TRUE(temp.space && temp.space->entry());

  const pid_t killed = std::stoi(temp.space->entry()->at(1));
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  ASSERT_TRUE(testing_support::eventually([&] { return !temp.space->entry(); }));
  const json::Object again = run(ex, "test -e /tmp/a || echo gone; " + write + "/tmp/c && echo written", sb);
  EXPECT_EQ(out(again), "gone\nwritten\n") << again.find("stderr")->as_string();
  const pid_t holder = std::stoi(ex->session_temp(project_).space->entry()->at(1));
  EXPECT_NE(holder, killed);
  EXPECT_TRUE(fs::is_empty(temp.folder));

  ex->end_session();
  EXPECT_TRUE(testing_support::eventually([&] { return !fs::exists(temp.folder); }));
  // Reaped, not only killed: a zombie still has its /proc entry.
  EXPECT_TRUE(testing_support::eventually([&] { return !fs::exists("/proc/" + std::to_string(holder)); }));
  const json::Object after = run(ex, write + "/tmp/d", sb);
  EXPECT_NE(after.find("stderr")->as_string().find("No space left"), std::string::npos)
      << after.find("stderr")->as_string();
  EXPECT_FALSE(ex->session_temp(project_).space);
  EXPECT_TRUE(ex->session_temp(project_).folder.empty());
}

// Each call through the filter and, where harmless, without the sandbox as the control. A call
// of another ABI ends the process (SIGSYS, 159 through the shell) rather than slip past the rules.
TEST_F(Sandbox, TheFilterRefusesUnixSocketsKeyringsAndIoUring) {
  ASSERT_TRUE(sandbox::filtered());
  // A session keyring of this test's own, so that a key that got through lands nowhere else.
  ASSERT_GE(::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr), 0) << std::strerror(errno);
  auto ex = executor(SensitiveMode::Deny);
  auto sb = exec::read_only_sandbox(read_only(true), *guard_, {});
  ASSERT_TRUE(sb);
  struct Case {
    const char* call;
    const char* inside;
    std::int64_t code;
    bool control;  // outside it works ("ok")
  };
  const std::string calls = testing_support::reachable_program(KERNEL_CALLS, sb->writable(), base_);
  const std::vector<Case> cases = {
      {"unix", "EPERM\n", 1, true},        {"unix-high", "EPERM\n", 1, true}, {"pair-dgram", "EPERM\n", 1, true},
      {"pair-stream", "ok\n", 0, true},    {"inet", "ok\n", 0, true},        {"keyring", "EPERM\n", 1, true},
      {"add-key", "EPERM\n", 1, false},    {"io-uring", "EPERM\n", 1, false},  // may be off for everyone
#if defined(__x86_64__)
      {"i386", "", 159, true},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    const std::string command = calls + " " + c.call;
    const std::string outside = c.control ? out(run(ex, command, std::nullopt)) : "ok\n";
    // A kernel booted without the 32-bit entry faults on it before any filter could judge.
    if (std::string_view(c.call) == "i386" && outside != "ok\n") {
      std::fprintf(stderr, "skipped i386: this kernel has no 32-bit entry\n");
      continue;
    }
    EXPECT_EQ(outside, "ok\n");
    auto inside = run(ex, command, sb);
    EXPECT_EQ(out(inside), c.inside);
    EXPECT_EQ(code(inside), c.code);
  }
  // bwrap has read the filter and closed its descriptor: ls sees the standard streams and its
  // own listing.
  EXPECT_EQ(out(run(ex, "ls /proc/self/fd", sb)), "0\n1\n2\n3\n");
}

// A kernel without seccomp: bwrap cannot load the filter (here a stand-in that refuses it), so
// the sandbox runs without, saying so once, and still keeps the file system read-only.
TEST_F(Sandbox, WithoutSeccompTheSandboxRunsUnfilteredAndWarnsOnce) {
  testing_support::LogCapture log("warn");
  const fs::path fake = base_ / "bwrap";
  write_file(fake, "#!/bin/sh\nfor a; do [ \"$a\" = --seccomp ] && exit 1; done\nexec " +
                       std::string(sandbox::kDefaultBwrap) + " \"$@\"\n");
  fs::permissions(fake, fs::perms::owner_all);
  sandbox::set_bwrap_path_for_tests(fake);
  sandbox::reset_probe_for_tests();
  auto ex = executor(SensitiveMode::Deny);
  auto sb = exec::read_only_sandbox(read_only(true), *guard_, {});
  ASSERT_TRUE(sb);
  EXPECT_FALSE(sandbox::filtered());
  EXPECT_TRUE(exec::read_only_sandbox(read_only(true), *guard_, {}));
  EXPECT_EQ(log.count("cannot load its seccomp filter"), 1u);
  EXPECT_EQ(log.count("bubblewrap is not available"), 0u);
  auto denied = run(ex, "echo x > " + (project_ / "out").string(), sb);
  EXPECT_NE(code(denied), 0);
  EXPECT_FALSE(fs::exists(project_ / "out"));
  sandbox::set_bwrap_path_for_tests(sandbox::kDefaultBwrap);
  sandbox::reset_probe_for_tests();
  EXPECT_TRUE(sandbox::filtered());
}

TEST_F(Sandbox, AMissingSandboxProgramWarnsOnceAndCommandsRun) {
  testing_support::LogCapture log("warn");
  sandbox::set_bwrap_path_for_tests(base_ / "no-bwrap");
  sandbox::reset_probe_for_tests();
  auto ex = executor(SensitiveMode::Deny);
  EXPECT_FALSE(exec::read_only_sandbox(read_only(true), *guard_, {}));
  EXPECT_FALSE(exec::read_only_sandbox(read_only(true), *guard_, {}));
  EXPECT_EQ(log.count("bubblewrap is not available"), 1u);
  EXPECT_EQ(out(run(ex, "echo ran", std::nullopt)), "ran\n");
  sandbox::set_bwrap_path_for_tests(sandbox::kDefaultBwrap);
  sandbox::reset_probe_for_tests();
}

}  // namespace
