// The executor's environment filter, working-directory tracking, grants, cwd files, the
// process description of a command, the login-shell choice and the shell-code view.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "local_exec/exec/executor.h"
#include "local_exec/exec/op_error.h"
#include "local_exec/exec/shell.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using local_exec::EnvPairs;
using local_exec::Executor;
using local_exec::Roots;
using testing_support::TempDir;

// Checks what an executor answers about folders, environment and launches, and what the shell
// helpers make of paths and text, without running a command. The fixture creates real folders, one
// to serve as a root and one beside it, since several answers depend on what exists on disk. Each
// test builds its own executor; most go through make(), while the others need their own shell,
// environment or guard. Calls on one executor build on each other, because an update starts from
// the folder the last one left. The tests after the fixture's feed free functions directly, and
// one of them changes SHELL for the whole process and puts it back.
class ExecutorTest : public ::testing::Test {
 protected:
  ExecutorTest() {
    fs::create_directories(tmp_ / "root" / "sub");
    fs::create_directories(tmp_ / "other");
    // The comparisons in the tests are on exact paths and the temp folder may itself lie behind a
    // link, so both are resolved here. fs::canonical fails on a missing path, which is why the
    // folders are created first.
    root_ = fs::canonical(tmp_ / "root");
    other_ = fs::canonical(tmp_ / "other");
  }
  std::shared_ptr<Executor> make(EnvPairs env = {}) {
    return Executor::create(*Roots::create({root_}), "/bin/sh", env, {});
  }
  TempDir tmp_;
  fs::path root_, other_;
};

TEST_F(ExecutorTest, EnvironmentFilter) {
  // Matching ignores case (openai_base_url, Codex_Home) and finds a word inside a longer name
  // (MY_TOKEN_FILE, app_secret_v). MONKEY is expected to go as well, although KEY is no separate
  // word in it.
  EnvPairs env = {{"PATH", "/bin"},           {"HOME", "/h"},          {"ANTHROPIC_API_KEY", "k"},
                  {"openai_base_url", "u"},   {"Codex_Home", "c"},     {"ZV_DEVICE_MUX", "1"},
                  {"CLAUDECODE", "1"},        {"MY_TOKEN_FILE", "t"},  {"SSH_AUTH_SOCK", "s"},
                  {"GITHUB_PAT", "p"},        {"MONKEY", "m"},         {"DB_PASSWD", "x"},
                  {"AWS_CREDENTIALS", "x"},   {"TANDREL_LOG", "x"},    {"QUOVANTA_X", "x"},
                  {"CLAUDE_CODE_ENTRY", "x"}, {"app_secret_v", "x"}};
  // Four of the seventeen pairs stay. EnvPairs keeps order and duplicates, so this also checks
  // that the survivors keep their order.
  EXPECT_EQ(make(env)->env(), (EnvPairs{{"PATH", "/bin"}, {"HOME", "/h"}, {"SSH_AUTH_SOCK", "s"}, {"GITHUB_PAT", "p"}}));
}

TEST_F(ExecutorTest, WorkingDirectoryFollowsCommandsInsideTheRoots) {
  auto ex = make();
  EXPECT_EQ(ex->cwd(), root_);
  // The argument is a path as a shell prints it, so blanks around it are dropped. An empty answer
  // means there is nothing to tell the user.
  EXPECT_EQ(ex->update_cwd("  " + (root_ / "sub").string() + " \n"), "");
  EXPECT_EQ(ex->cwd(), root_ / "sub");
  EXPECT_EQ(ex->update_cwd(" \n\t"), "");  // nothing said: nothing changes
  EXPECT_EQ(ex->cwd(), root_ / "sub");
  // One folder exists outside the root, the other would lie inside it but is missing. Both send
  // cwd back to the root rather than leaving it at sub.
  for (const fs::path& p : {other_, tmp_ / "root" / "missing"}) {
    EXPECT_EQ(ex->update_cwd(p.string() + "\n"), "\n工作目录已重置为 " + root_.string());
    EXPECT_EQ(ex->cwd(), root_);
    // Moves away from the root again, otherwise the second round could not tell a reset from no
    // change.
    ex->update_cwd((root_ / "sub").string());
  }
  // The start folder is separate from cwd: none of the updates above moved it.
  EXPECT_EQ(ex->workdir(), root_);
}

TEST_F(ExecutorTest, StartFolderAndNewRoots) {
  auto ex = make();
  // A start folder outside the roots is ignored without an error, so both values stay at the root.
  ex->with_cwd(other_);
  EXPECT_EQ(ex->cwd(), root_);
  EXPECT_EQ(ex->workdir(), root_);
  ex->with_cwd(root_ / "sub");
  // Unlike update_cwd, with_cwd moves the start folder together with cwd.
  EXPECT_EQ(ex->workdir(), root_ / "sub");

  ex->set_roots(*Roots::create({other_, root_}));  // still holds cwd
  EXPECT_EQ(ex->cwd(), root_ / "sub");
  // No root holds cwd any more, so it falls to the first new root. The start folder is left alone,
  // even though it now lies outside the roots.
  ex->set_roots(*Roots::create({other_}));
  EXPECT_EQ(ex->cwd(), other_);
  EXPECT_EQ(ex->workdir(), root_ / "sub");

  // An existing project root is stored resolved, here without the "." part; a missing one cannot
  // be resolved and is kept as given.
  ex->with_project_root(tmp_ / "root" / "." / "sub");
  EXPECT_EQ(ex->project_root(), root_ / "sub");
  ex->with_project_root(tmp_ / "nope");
  EXPECT_EQ(ex->project_root(), tmp_ / "nope");
}

TEST_F(ExecutorTest, ReadGrantsAndCwdFiles) {
  auto ex = make();
  // One folder granted three times, once with a trailing slash, counts as a single grant.
  ex->grant_read(other_);
  ex->grant_read(other_.string() + "/");
  ex->grant_read(other_);
  EXPECT_EQ(ex->read_grants().size(), 1u);
  ex->clear_read_grants();
  EXPECT_TRUE(ex->read_grants().empty());

  // The declarators are evaluated left to right, so a comes from the first call and b from the
  // second; the suffixes -0 and -1 below rely on that.
  std::string a = ex->cwd_file()->path().filename().string(), b = ex->cwd_file()->path().filename().string();
  std::string prefix = "zv-exec-cwd-" + std::to_string(::getpid()) + "-";
  ASSERT_TRUE(a.starts_with(prefix) && b.starts_with(prefix));
  // The name is prefix, 32 characters and a counter. With pid 4321 the prefix is 17 characters
  // long, so the whole name has 17 + 32 + 2 = 51.
  EXPECT_EQ(a.size(), prefix.size() + 32 + 2);
  EXPECT_TRUE(a.ends_with("-0"));
  EXPECT_TRUE(b.ends_with("-1"));
  EXPECT_NE(a.substr(prefix.size(), 32), b.substr(prefix.size(), 32));
}

TEST_F(ExecutorTest, ProcessDescriptionOfACommand) {
  // A is given twice to show that the pairs reach the process description in order and without
  // merging.
  auto ex = Executor::create(*Roots::create({root_}), "/bin/zsh", {{"A", "1"}, {"A", "2"}, {"B", "3"}}, {});
  auto c = ex->command("echo hi", root_, "/tmp/cwdf", std::nullopt);
  EXPECT_EQ(c.program, "/bin/zsh");
  // After -c a shell takes the script, then $0 and the positional parameters: "zv" is $0, the
  // folder $1, the command $2 and the cwd file $3. The command thus travels as data beside the
  // wrapper and needs no quoting.
  EXPECT_EQ(c.args, (std::vector<std::string>{"-lc", std::string(shell::kWrapper), "zv", root_.string(), "echo hi",
                                              "/tmp/cwdf"}));
  // Pins the wrapper's length, so an accidental edit of the script shows up here.
  EXPECT_EQ(shell::kWrapper.size(), 126u);
  // With the inherited environment cleared, the pairs in env_set are what the child starts with;
  // without this the filter would have no effect.
  EXPECT_TRUE(c.env_clear);
  EXPECT_EQ(c.env_set, (EnvPairs{{"A", "1"}, {"A", "2"}, {"B", "3"}}));
  EXPECT_TRUE(c.new_group);
  EXPECT_EQ(c.in, proc::Stdio::Null);
  EXPECT_EQ(c.out, proc::Stdio::Pipe);
  EXPECT_EQ(c.err, proc::Stdio::Pipe);

  // For PowerShell the arguments are fixed, and command, folder and cwd file travel in three
  // environment variables instead.
  auto ps = Executor::create(*Roots::create({root_}), "/opt/pwsh", {}, {})->command("dir", root_, "/tmp/f", {});
  auto args = shell::powershell_args();
  EXPECT_EQ(ps.args, args);
  EXPECT_EQ(args.back().size(), 951u);
  EXPECT_EQ(ps.env_set, (EnvPairs{{"__ZV_CMD", "dir"}, {"__ZV_CWD", root_.string()}, {"__ZV_CWD_FILE", "/tmp/f"}}));
}

TEST_F(ExecutorTest, LaunchReportsWhetherACommandTouchesASensitiveLocation) {
  fs::create_directories(tmp_ / "home" / ".ssh");
  auto home = fs::canonical(tmp_ / "home");
  struct Case {
    local_exec::SensitiveMode mode;
    std::string command;
    fs::path cwd;
    bool sensitive;
  };
  // The location may be named in the command text or be the working folder; either is enough.
  // Under Allow the answer is false although both apply.
  const std::vector<Case> cases = {
      {local_exec::SensitiveMode::Deny, "ls", root_, false},
      {local_exec::SensitiveMode::Deny, "cat " + (home / ".ssh" / "id_rsa").string(), root_, true},
      {local_exec::SensitiveMode::Confirm, "ls", home / ".ssh", true},
      {local_exec::SensitiveMode::Allow, "cat " + (home / ".ssh" / "id_rsa").string(), home / ".ssh", false},
  };
  for (const auto& c : cases) {
    auto ex = Executor::create(Roots::create({root_})->with_guard(local_exec::Sensitive::create(home, c.mode)),
                               "/bin/sh", {{"A", "1"}}, {});
    // Left empty until the hook runs, so "not called" can be told from "called with sensitive
    // false".
    std::optional<local_exec::ExecLaunch> seen;
    ex->launched(42, c.command, c.cwd);  // no hook: nothing to do
    ex->set_launch_hook(std::make_shared<const local_exec::LaunchHook>([&](const local_exec::ExecLaunch& l) { seen = l; }));
    // Without a pid there is no launch to report, so the hook must stay silent even though it is
    // set.
    ex->launched(std::nullopt, c.command, c.cwd);
    EXPECT_FALSE(seen);
    ex->launched(42, c.command, c.cwd);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->sensitive, c.sensitive) << c.command << " in " << c.cwd;
    EXPECT_EQ(seen->pid, 42u);
    EXPECT_EQ(seen->env, (EnvPairs{{"A", "1"}}));
  }
}

TEST(LoginShell, ChoiceIsLogged) {
  const char* old = ::getenv("SHELL");
  // Copied because setenv may overwrite the storage getenv points to; later on, old is only tested
  // for null.
  std::string saved = old ? old : "";
  testing_support::LogCapture log("info");
  std::string fallback = fs::exists("/bin/bash") ? "/bin/bash" : "/bin/sh";
  ::setenv("SHELL", " /bin/sh ", 1);
  EXPECT_EQ(shell::default_shell(), "/bin/sh");
  ::setenv("SHELL", "zsh \"x", 1);
  EXPECT_EQ(shell::default_shell(), fallback);
  ::unsetenv("SHELL");
  shell::default_shell();
  // A variable that was unset before is unset again, since an empty SHELL is not the same to other
  // code in the process.
  old ? ::setenv("SHELL", saved.c_str(), 1) : ::unsetenv("SHELL");
  EXPECT_EQ(log.count("shell: /bin/sh（来自 SHELL）"), 1u) << log.text();
  // The quote inside the value comes out escaped in the log line. An unset SHELL is logged like an
  // empty one, as the next check shows.
  EXPECT_EQ(log.count("shell: " + fallback + R"(（SHELL="zsh \"x" 不可用，已回退）)"), 1u) << log.text();
  EXPECT_EQ(log.count("shell: " + fallback + R"(（SHELL="" 不可用，已回退）)"), 1u) << log.text();
}

TEST(LoginShell, ChoiceAndPowerShell) {
  TempDir tmp;
  auto exe = tmp / "myshell";
  testing_support::write_file(exe, "#!/bin/sh\n");
  ::chmod(exe.c_str(), 0755);
  auto plain = tmp / "plain";
  testing_support::write_file(plain, "");
  ::chmod(plain.c_str(), 0644);
  std::string fallback = fs::exists("/bin/bash") ? "/bin/bash" : "/bin/sh";
  // Blanks around the value are trimmed; the second half of the pair tells whether the given value
  // was used.
  EXPECT_EQ(shell::choose_shell("  " + exe.string() + "\n"), std::make_pair(exe.string(), true));
  // Refused in turn: a bare name, a folder, a file without the execute bit, and no value at all.
  for (const auto& v : {std::optional<std::string>("sh"), std::optional<std::string>(tmp.path().string()),
                        std::optional<std::string>(plain.string()), std::optional<std::string>()}) {
    EXPECT_EQ(shell::choose_shell(v), std::make_pair(fallback, false));
  }
  // The last path component decides, with either kind of slash, any case and an optional .exe. It
  // must match as a whole, so pwsh-preview is not PowerShell, and a path ending in a slash has no
  // name to match.
  EXPECT_TRUE(shell::is_powershell("/usr/local/bin/pwsh"));
  EXPECT_TRUE(shell::is_powershell("C:\\Tools\\PowerShell.EXE"));
  EXPECT_FALSE(shell::is_powershell("/usr/local/bin/pwsh-preview"));
  EXPECT_FALSE(shell::is_powershell("/usr/local/bin/"));
}

TEST(ShellCodeView, QuotesHereDocumentsAndContinuations) {
  struct Case {
    std::string command, view;
  };
  // Quoted text with a blank in it, or none at all, becomes _q_ between two spaces; a plain quoted
  // word stays without its quotes. Double quotes around $(...) turn into spaces and the inside
  // stays, because the shell still runs it. A here-document shrinks to one space, as does a
  // backslash with its newline, while <<< is left as it is.
  const std::vector<Case> cases = {
      {"echo \"hello world\"", "echo  _q_ "},
      {"git commit -m 'fix'", "git commit -m fix"},
      {"echo \"$(date) now\"", "echo  $(date) now "},
      {"cat <<EOF\nline one\nline two\nEOF\nls", "cat  \nls"},
      {"a \\\nb", "a  b"},
      {"cat <<< word\nls", "cat <<< word\nls"},
      {"x 'a b' \"\" 'ü-1.2'", "x  _q_   _q_  ü-1.2"},
  };
  for (const auto& c : cases) EXPECT_EQ(exec::shell_code_view(c.command), c.view) << c.command;
}

TEST(OpErrors, FromIoErrors) {
  EXPECT_EQ(exec::io_err(std::make_error_code(std::errc::no_such_file_or_directory), "登录 shell"),
            (local_exec::OpError{"not_found", "登录 shell不存在"}));
  EXPECT_EQ(exec::io_err(std::make_error_code(std::errc::permission_denied), "登录 shell").code, "denied");
  EXPECT_EQ(exec::io_err(std::make_error_code(std::errc::permission_denied), "x").message, "没有权限访问x");
  auto other = exec::io_err(std::make_error_code(std::errc::io_error), "登录 shell");
  EXPECT_EQ(other.code, "internal");
  // Only the start is compared, because the system's own error text follows it.
  EXPECT_TRUE(other.message.starts_with("访问登录 shell失败（")) << other.message;
}

}  // namespace
