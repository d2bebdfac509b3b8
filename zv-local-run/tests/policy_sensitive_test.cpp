// The sensitive-location guard: the table, command lines that reach a location (literally,
// by glob, relative to the home folder or the working folder, through recursive tools),
// questions asked once per operation, the reason texts and the sandbox lists.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "local_exec/deny/deny.h"
#include "local_exec/op_runner.h"
#include "local_exec/policy/command_glob.h"
#include "local_exec/policy/sensitive.h"
#include "local_exec/policy/sensitive_table.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using local_exec::ConfirmAsk;
using local_exec::Sensitive;
using local_exec::SensitiveMode;
using local_exec::SensitiveOp;

// Only .kube exists among the locations at the start, as a link to real-kube. The other locations
// are therefore recognised by path alone, and .kube has to be recognised under both of its paths.
class SensitiveTest : public ::testing::Test {
 protected:
  SensitiveTest() {
    fs::create_directories(tmp_ / "home/proj");
    fs::create_directories(tmp_ / "home/real-kube");
    fs::create_directory_symlink(tmp_ / "home/real-kube", tmp_ / "home/.kube");
    // Commands and expected hits are built from this path, so it has to be canonical like the
    // paths that links lead to.
    home_ = fs::canonical(tmp_ / "home");
  }
  testing_support::TempDir tmp_;
  fs::path home_;
};

TEST_F(SensitiveTest, CommandHits) {
  struct Case {
    std::string command;
    // The working folder, or none when it is unknown. "cat .aws/credentials" hits with home_ as
    // the folder, but not with proj and not with none.
    std::optional<fs::path> cwd;
    // The row expected first among the hits; none means that the command must reach no location.
    std::optional<std::string> row;
  };
  const std::string h = home_.string();
  const fs::path proj = home_ / "proj";
  // Naming the home folder is a hit only when the tool goes through its contents: "tar czf x.tgz
  // ~", "cp -R ~/ /tmp/x" and "find ~ -delete" hit, while "cp ~ /tmp/x", "grep key ~" and "find ~
  // -name x" do not. A change of folder counts only where cd or pushd is the command itself, so
  // "echo cd ~/ && cat .netrc" reaches nothing from proj, and "cd ~/proj" or "cd ~/.." leads
  // somewhere other than home.
  const Case cases[] = {
      {"cat ~/.ssh/id_rsa", {}, ".ssh"},
      {"cat ~/.SSH/id_rsa", {}, ".ssh"},
      {"cat \"$HOME\"/.aws/config", {}, ".aws"},
      {"cat ${HOME}//./.netrc", {}, ".netrc"},
      {"cat " + h + "/.gnupg/x", {}, ".gnupg"},
      {"ls ~/.ssh/", {}, ".ssh"},
      {"ls ~/.s*", {}, ".ssh"},
      {"ls ~/.s?h/*", {}, ".ssh"},
      {"ls ~/.[r-t]sh", {}, ".ssh"},
      {"ls ~/.{x}", {}, ".ssh"},
      {"cat ~/.sshx", {}, std::nullopt},
      {"cat x.ssh", {}, std::nullopt},
      {"tar czf x.tgz ~", {}, ".ssh"},
      {"/usr/bin/TAR.exe cf x.tgz $HOME", {}, ".ssh"},
      {"cp ~ /tmp/x", {}, std::nullopt},
      {"cp -R ~/ /tmp/x", {}, ".ssh"},
      {"cp --archive=x ~ /tmp", {}, ".ssh"},
      {"grep -d recurse key ~", {}, ".ssh"},
      {"grep --directories=recurse key " + h, {}, ".ssh"},
      {"grep key ~", {}, std::nullopt},
      {"find ~ -name x", {}, std::nullopt},
      {"find ~ -delete", {}, ".ssh"},
      {"find ~ -execdir rm {} +", {}, ".ssh"},
      {"sudo env A=1 nohup tar cf x " + h + "/.config", {}, ".config/gcloud"},
      {"ls /tmp; zip -r x.zip ~/Library", {}, "Library/Keychains"},
      {"ls ~" + home_.filename().string() + "/.docker/config.json", {}, ".docker/config.json"},
      {"cat .aws/credentials", {}, std::nullopt},
      {"cat .aws/credentials", proj, std::nullopt},
      {"cat .aws/credentials", home_, ".aws"},
      {"cat .aws/credentials", fs::path("/"), ".aws"},
      {"cd ~ && cat .aws/credentials", proj, ".aws"},
      {"cd; cat .aws/credentials", proj, ".aws"},
      // Every way of writing a change to the home folder makes bare names the home ones.
      {"cd ~/ && cat .ssh/id_rsa", proj, ".ssh"},
      {"cd -- && cat .ssh/id_rsa", proj, ".ssh"},
      {"cd ${HOME}/ && cat .aws/credentials", proj, ".aws"},
      {"cd $HOME/. ; cat .aws/credentials", proj, ".aws"},
      {"cd \"$HOME\" && cat .aws/credentials", proj, ".aws"},
      {"cd -P ~ && cat .netrc", proj, ".netrc"},
      {"(cd && cat .netrc)", proj, ".netrc"},
      {"sh -c 'cd; cat .netrc'", proj, ".netrc"},
      {"bash -c 'cd && cat .netrc'", proj, ".netrc"},
      {"if cd ~/; then cat .netrc; fi", proj, ".netrc"},
      {"{ builtin cd -- ; } && cat .netrc", proj, ".netrc"},
      {"rg -w cd; cat .netrc", proj, std::nullopt},
      {"echo cd ~/ && cat .netrc", proj, std::nullopt},
      {"cd ~/proj/.. && cat .netrc", proj, ".netrc"},
      {"cd " + h + "/ && cat .netrc", proj, ".netrc"},
      {"cd ~" + home_.filename().string() + "/ && cat .netrc", proj, ".netrc"},
      {"pushd ~/ >/dev/null; cat .netrc", proj, ".netrc"},
      {"cd - && cat .netrc", proj, std::nullopt},
      {"pushd && cat .netrc", proj, std::nullopt},
      {"cd ~/proj && cat .netrc", proj, std::nullopt},
      {"cd ~/.. && cat .netrc", proj, std::nullopt},
      // A path put together while the command runs is beyond what its text shows.
      {"d=.ss; cat ~/${d}h/id_rsa", proj, std::nullopt},
      {"echo $(ls ~/x) .ssh", {}, ".ssh"},
      {"cat ../.aws/credentials", proj, ".aws"},
      {"cat --file=../.azure/x", proj, ".azure"},
      {"tar cf x.tgz .", home_, ".ssh"},
      {"cat " + h + "/real-kube/config", {}, ".kube"},
      {"cat ~/AppData/Roaming/Microsoft/Credentials/x", {}, "AppData/Roaming/Microsoft/Credentials"},
      {"echo hello", {}, std::nullopt},
  };
  Sensitive guard = Sensitive::create(home_, SensitiveMode::Deny);
  for (const auto& c : cases) {
    auto hits = guard.command_hits(c.command, c.cwd);
    if (!c.row) {
      // The streamed part of a gtest expectation runs only on failure, so front() is not called on
      // an empty list when the row passes.
      EXPECT_TRUE(hits.empty()) << c.command << " hit " << hits.front().name;
      continue;
    }
    ASSERT_FALSE(hits.empty()) << c.command;
    EXPECT_EQ(hits.front().name, *c.row) << c.command;
  }
  EXPECT_TRUE(Sensitive::create(home_, SensitiveMode::Allow).command_hits("cat ~/.ssh/id_rsa", {}).empty());
}

TEST_F(SensitiveTest, ACommandReachesEveryLocationItNamesOncePerRow) {
  struct Case {
    std::string command;
    std::optional<fs::path> cwd;
    std::vector<std::pair<fs::path, std::string>> hits;
  };
  const std::string h = home_.string();
  // Hits follow the table's order, not the command's: the second row names .aws first and still
  // yields .ssh first, and its four mentions shrink to two hits. For real-kube the path is the
  // link's target, as that is the entry that matched, while the name remains ".kube".
  const Case cases[] = {
      {"cat ~/.ssh/known_hosts ~/.aws/credentials", {}, {{home_ / ".ssh", ".ssh"}, {home_ / ".aws", ".aws"}}},
      {"cat ~/.aws/x ~/.ssh/y " + h + "/.ssh/z; cat .ssh/config", home_, {{home_ / ".ssh", ".ssh"}, {home_ / ".aws", ".aws"}}},
      {"cat " + h + "/real-kube/config ~/.netrc", {}, {{home_ / "real-kube", ".kube"}, {home_ / ".netrc", ".netrc"}}},
      {"ls ~/.ss* ~/.a[wz]*", {}, {{home_ / ".ssh", ".ssh"}, {home_ / ".aws", ".aws"}, {home_ / ".azure", ".azure"}}},
      {"zip -r x.zip ~/Library/Cookies ~/Library/Keychains", {}, {{home_ / "Library/Keychains", "Library/Keychains"},
                                                                   {home_ / "Library/Cookies", "Library/Cookies"}}},
      {"echo hello", {}, {}},
  };
  Sensitive guard = Sensitive::create(home_, SensitiveMode::Confirm);
  for (const auto& c : cases) {
    std::vector<std::pair<fs::path, std::string>> got;
    for (auto& hit : guard.command_hits(c.command, c.cwd)) got.emplace_back(hit.path, hit.name);
    EXPECT_EQ(got, c.hits) << c.command;
  }
  // A tool that walks the home folder, or a folder above locations, reaches every one below it.
  EXPECT_EQ(guard.command_hits("tar czf x.tgz ~", {}).size(), policy::sensitive_rows().size());
  // No path is named here; rg searches the working folder, which is home. The count is that of the
  // rows, not of the guard's entries, so .kube is reported once although it has two entries.
  EXPECT_EQ(guard.command_hits("rg key", home_).size(), policy::sensitive_rows().size());
  std::vector<std::string> library;
  for (auto& hit : guard.command_hits("cp -a ~/Library /tmp/x", {})) library.push_back(hit.name);
  // Pins how many rows lie below Library and which comes last, so a change to those rows has to be
  // carried over here.
  EXPECT_EQ(library.size(), 9u);
  EXPECT_EQ(library.back(), "Library/LaunchAgents");
}

TEST_F(SensitiveTest, TableAndEntries) {
  const auto& rows = policy::sensitive_rows();
  // The count and the last index move together: a row added to the table changes 102, the index
  // 101 below and the 103 entries of the guard.
  ASSERT_EQ(rows.size(), 102u);
  EXPECT_EQ(rows[0].location, ".ssh");
  EXPECT_EQ(rows[101].location, "AppData/Roaming/Microsoft/Windows/PowerShell/PSReadLine");
  EXPECT_EQ(rows[101].label, "命令历史");

  // A location behind a symbolic link has two entries, the target first.
  Sensitive guard = Sensitive::create(home_, SensitiveMode::Confirm);
  // 102 rows plus one extra entry for the linked .kube make 103. The four rows before .kube have
  // one entry each, which puts its target at index 4 and the link itself at index 5.
  EXPECT_EQ(guard.entries().size(), 103u);
  EXPECT_EQ(guard.entries()[4].path, home_ / "real-kube");
  EXPECT_EQ(guard.entries()[5].path, home_ / ".kube");
  EXPECT_EQ(policy::match_sensitive(guard.entries(), home_ / "REAL-KUBE/config"), ".kube");
  EXPECT_EQ(policy::match_sensitive(guard.entries(), home_ / "Library/application support/GOOGLE/Chrome/x"),
            "Library/Application Support/Google/Chrome");
  // A folder that merely contains locations is not one itself; only a row's own path and what lies
  // below it match.
  EXPECT_FALSE(policy::match_sensitive(guard.entries(), home_ / "Library/Application Support"));
}

// A linked folder above locations that do not exist yet (a dotfiles layout) takes them along to
// its target, and a link that leads nowhere yet leads its location there; a link loop keeps only
// the location's own path.
TEST_F(SensitiveTest, LocationsBelowALinkedFolderAreCaughtAtTheTarget) {
  const fs::path dot = home_ / "dotfiles";
  // Only config/app exists below the target. The autostart, systemd, git and fish folders are
  // missing, so their places have to be worked out from the nearest folder that does exist.
  fs::create_directories(dot / "config/app");
  // The relative target is read from the folder that holds the link, so .config leads to
  // home_/dotfiles/config.
  fs::create_directory_symlink("dotfiles/config", home_ / ".config");
  // dotfiles/vim is never created, so the link dangles, and yet a file below its target has to be
  // matched as .vim.
  fs::create_symlink(dot / "vim", home_ / ".vim");
  // The link points at itself. Following it can't end, so the location has to be kept under its
  // own path instead of being lost to the error.
  fs::create_symlink(home_ / ".emacs.d", home_ / ".emacs.d");
  Sensitive guard = Sensitive::create(home_, SensitiveMode::Deny);
  // The last three rows guard against catching too much: config/systemd/user is a location but
  // config/systemd/system is not, and neither the dotfiles folder nor its config/app becomes one
  // through the link.
  const std::pair<fs::path, std::optional<std::string_view>> cases[] = {
      {dot / "config/autostart/x.desktop", ".config/autostart"},
      {dot / "config/systemd/user/x.service", ".config/systemd/user"},
      {dot / "config/environment.d/x.conf", ".config/environment.d"},
      {dot / "config/git/config", ".config/git"},
      {dot / "config/fish/config.fish", ".config/fish"},
      {dot / "vim/vimrc", ".vim"},
      {home_ / ".emacs.d/init.el", ".emacs.d"},
      {dot / "config/app/settings.ini", std::nullopt},
      {dot / "config/systemd/system/x.service", std::nullopt},
      {dot / "notes.md", std::nullopt},
  };
  for (const auto& [path, hit] : cases) EXPECT_EQ(policy::match_sensitive(guard.entries(), path), hit) << path;
}

// A word counts only when the characters on both sides are not word characters, and one such place
// is enough: in "a .ssh b .sshx" the first occurrence decides. The neighbour has to be read as a
// whole UTF-8 character, since 密 is a letter and blocks the match while the bracket 「 does not.
TEST(ContainsWord, WordCharactersIncludeLettersOfEveryScriptDashUnderscoreAndDot) {
  EXPECT_TRUE(policy::contains_word(".ssh/config", ".ssh"));
  EXPECT_TRUE(policy::contains_word("a .ssh b .sshx", ".ssh"));
  EXPECT_FALSE(policy::contains_word("x.ssh", ".ssh"));
  EXPECT_FALSE(policy::contains_word(".ssh-key", ".ssh"));
  EXPECT_FALSE(policy::contains_word("密.ssh", ".ssh"));
  EXPECT_TRUE(policy::contains_word("「.ssh」", ".ssh"));
}

// The text is a phrase for the operation followed by the row's label. A label that begins with
// Latin letters gets a blank before it ("读取 AWS"), a Chinese one does not ("修改钥匙串"), and a name
// that is not in the table falls back to a general wording.
TEST(ConfirmReason, LabelsAndTheirLeadingBlank) {
  EXPECT_EQ(confirm_reason::describe(".ssh", SensitiveOp::Read), "Agent 需要读取 SSH 配置与密钥。");
  EXPECT_EQ(confirm_reason::describe("Library/Keychains", SensitiveOp::Write), "Agent 需要修改钥匙串。");
  EXPECT_EQ(confirm_reason::describe(".config/op", SensitiveOp::Exec),
            "Agent 要运行的命令涉及 1Password 命令行工具的配置。");
  EXPECT_EQ(confirm_reason::describe(".aws", SensitiveOp::Read), "Agent 需要读取 AWS 凭据。");
  EXPECT_EQ(confirm_reason::describe("elsewhere", SensitiveOp::Read), "Agent 需要读取这台电脑上的敏感位置。");
}

TEST_F(SensitiveTest, AnswersAreCachedForOneOperationOnly) {
  std::atomic<int> asked{0};
  std::string reason;
  local_exec::DesktopConfirm desktop = [&](const ConfirmAsk& ask) {
    ++asked;
    reason = ask.reason;
    return true;
  };
  Sensitive session = Sensitive::create(home_, SensitiveMode::Confirm, desktop);
  EXPECT_TRUE(session.may_wait_confirm());
  // with_op starts one operation, and the answers given during it are remembered there, not in the
  // session's guard.
  Sensitive op = session.with_op(SensitiveOp::Write);
  EXPECT_TRUE(op.confirm(home_ / ".aws/x", ".aws", SensitiveOp::Write));
  // The doubled slash names the same path, so the remembered answer is used and the count stays at
  // 1.
  EXPECT_TRUE(op.confirm(home_ / ".aws//x", ".aws", SensitiveOp::Write));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(reason, "Agent 需要修改 AWS 凭据。");
  // A new operation from the same session knows nothing of the earlier answer, so the same path is
  // asked again and the count becomes 2.
  EXPECT_TRUE(session.with_op(SensitiveOp::Write).confirm(home_ / ".aws/x", ".aws", SensitiveOp::Write));
  EXPECT_EQ(asked, 2);

  // No route at all: refused at once, and nothing may wait.
  Sensitive alone = Sensitive::create(home_, SensitiveMode::Confirm);
  EXPECT_FALSE(alone.may_wait_confirm());
  EXPECT_FALSE(alone.confirm(home_ / ".aws/x", ".aws", SensitiveOp::Read));
  // A route to the desktop makes no difference in mode "deny": nothing is asked there, so nothing
  // may wait.
  EXPECT_FALSE(Sensitive::create(home_, SensitiveMode::Deny, desktop).may_wait_confirm());
}

// Each location a command reaches is its own question, showing the command as a person must
// see it; the first refusal refuses the command and asks nothing more.
TEST_F(SensitiveTest, EveryLocationOfACommandIsAskedAndOneRefusalRefusesIt) {
  std::mutex m;
  std::vector<ConfirmAsk> asked;
  // Captured by reference, so the same session can change its answers halfway through. While it is
  // false, only .ssh is allowed.
  bool allow_all = false;
  local_exec::DesktopConfirm desktop = [&](const ConfirmAsk& ask) {
    std::lock_guard lock(m);
    asked.push_back(ask);
    return allow_all || ask.path == home_ / ".ssh";
  };
  const Sensitive session = Sensitive::create(home_, SensitiveMode::Confirm, desktop);
  // Each call starts a new operation, so answers from one check do not carry over into the next
  // one, and the counts below can start from zero.
  auto for_command = [&](const std::string& command, const std::string& op = "exec") {
    return session.with_op(SensitiveOp::Exec)
        .with_confirm_ctx(local_exec::ConfirmCtx{"r1", op, command, "tidy\u202eup", nullptr});
  };
  // The command is 22 + 1 + 490 + 33 = 546 characters long, with the carriage return as one. The
  // padding pushes its second part out of what the question shows, but that part still has to be
  // checked.
  const std::string command = "cat ~/.ssh/known_hosts\r" + std::string(490, ' ') + "; cat ~/.aws/credentials ~/.netrc";
  auto checked = exec::sensitive_check(for_command(command), command, home_ / "proj");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), (local_exec::OpError{"path_denied", "命令涉及敏感位置，按本机策略拒绝：" + (home_ / ".aws").string()}));
  // .ssh was allowed and .aws refused, so .netrc was not asked about any more.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].path, home_ / ".ssh");
  EXPECT_EQ(asked[0].reason, "Agent 要运行的命令涉及 SSH 配置与密钥。");
  EXPECT_EQ(asked[1].path, home_ / ".aws");
  EXPECT_EQ(asked[1].reason, "Agent 要运行的命令涉及 AWS 凭据。");
  for (const auto& ask : asked) {
    // 500 of the 546 characters are kept, hence 46 left out. The cut counts characters before
    // escaping: 22 + 1 + 477 = 500, although the carriage return then takes up two characters as
    // "\\r".
    EXPECT_EQ(ask.command, "cat ~/.ssh/known_hosts\\r" + std::string(477, ' ') + "…（省略 46 个字符）");
    // U+202E reverses the direction of the text after it, so it is shown as an escape and can't
    // change how the question reads.
    EXPECT_EQ(ask.agent_purpose, "tidy\\u202eup");
  }

  // Allowed one by one, the command goes on and the sandbox may show all of them.
  asked.clear();
  allow_all = true;
  checked = exec::sensitive_check(for_command(command), command, home_ / "proj");
  ASSERT_TRUE(checked);
  // On success the check returns the names of the allowed rows in the table's order, the same kind
  // of names that kernel_deny_paths takes as its exceptions.
  EXPECT_EQ(*checked, (std::vector<std::string>{".ssh", ".aws", ".netrc"}));
  EXPECT_EQ(asked.size(), 3u);

  // A question of another operation carries no command.
  asked.clear();
  // The context still holds the command and the call still says Exec; the operation name "read" in
  // the context is what differs from the questions above.
  EXPECT_TRUE(for_command(command, "read").confirm(home_ / ".aws", ".aws", SensitiveOp::Exec));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_FALSE(asked[0].command);

  // In mode "deny" the first location refuses, and nobody is asked.
  asked.clear();
  // The desktop route is passed in on purpose: without it, the empty list of questions would not
  // show that the mode alone refuses.
  const Sensitive deny = Sensitive::create(home_, SensitiveMode::Deny, desktop).with_op(SensitiveOp::Exec);
  checked = exec::sensitive_check(deny, command, home_ / "proj");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, "命令涉及敏感位置，按本机策略拒绝：" + (home_ / ".ssh").string());
  EXPECT_TRUE(asked.empty());
}

TEST_F(SensitiveTest, SandboxListsKeepLoginShellFilesReadable) {
  Sensitive guard = Sensitive::create(home_, SensitiveMode::Deny);
  // The argument lists rows already allowed, whose paths go into neither list's checks as hidden.
  // The first list holds what the sandbox hides, the second the login shell files that stay
  // readable.
  auto [hidden, readable] = guard.kernel_deny_paths({".aws"});
  EXPECT_EQ(readable.size(), 7u);
  EXPECT_EQ(readable.front(), home_ / ".zshrc");
  // With the 103 entries of this fixture, 7 readable files and the one path of the allowed .aws,
  // 95 paths remain hidden.
  EXPECT_EQ(hidden.size(), guard.entries().size() - 7 - 1);
  EXPECT_EQ(std::count(hidden.begin(), hidden.end(), home_ / ".aws"), 0);
  auto allow = Sensitive::create(home_, SensitiveMode::Allow).kernel_deny_paths({});
  EXPECT_TRUE(allow.first.empty() && allow.second.empty());
}

TEST(CommandGlob, ComponentPatterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {".s*", ".ssh", true},     {"*", "", true},          {"?", "", false},          {"??", "密钥", true},
      {"[]x]", "]", true},       {"[!]x]", "ax]", true},   {"[!]x]", "a", false},     {"[!]", "q", true},
      {"[a-c]z", "bz", true},    {"[a-c]z", "dz", false},  {"[^a]", "a", false},      {"[ab", "[ab", true},
      {"{x,y}.json", "config.json", true}, {"(", "anything", true}, {".ssh", ".ssh", true}, {".ssh", ".sshx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(command_glob::glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;

  // From h/u, ".." drops u, x is added, "." and the empty part are skipped, y is added and dropped
  // again, which leaves h/x.
  EXPECT_EQ(command_glob::split_norm({"h", "u"}, "../x/./y//.."), (std::vector<std::string>{"h", "x"}));
  // ".." at the top has nothing to drop and is ignored, as at the root of a file system.
  EXPECT_EQ(command_glob::split_norm({}, "../../a"), (std::vector<std::string>{"a"}));
  // Letters of a long option do not count, so the r in "--recursive" is no short flag; in the next
  // line the bundled "-ar" supplies it.
  EXPECT_FALSE(command_glob::has_short_flag({"-xvf", "--recursive"}, "r"));
  EXPECT_TRUE(command_glob::has_short_flag({"--r", "-ar"}, "r"));
  EXPECT_TRUE(command_glob::has_pair({"-d", "recurse"}));
  // The value has to follow its flag directly; here "skip" is the value of -d, and the later
  // "recurse" is just another word.
  EXPECT_FALSE(command_glob::has_pair({"-d", "skip", "recurse"}));
}

TEST(DenyRules, ForkBombWithAnySpacing) {
  EXPECT_TRUE(deny::FORK_BOMB.search(":(){ :|:& };:"));
  // The pattern may begin after another command, and blanks and tabs between its parts do not
  // matter.
  EXPECT_TRUE(deny::FORK_BOMB.search("echo hi; :()  {\t: | : & } ;  :"));
  EXPECT_FALSE(deny::FORK_BOMB.search(": () { :|:& };:"));
  EXPECT_FALSE(deny::FORK_BOMB.search("echo ':)'"));
}

}  // namespace
