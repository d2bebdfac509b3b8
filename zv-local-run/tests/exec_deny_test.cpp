// The deny analysis and the agent-program refusal over tables of command lines; nothing here
// is ever run.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local_exec/deny/deny.h"

namespace {

// One row: a command line and the answer the tested function must give for it. Rows with false
// matter as much as the others, as they catch a rule that refuses too much.
struct Line {
  std::string text;
  bool refused;
};

// Takes the test as a function pointer, so both tables share it. EXPECT lets the remaining rows
// run, and the printed text names the row that failed.
void expect_table(const std::vector<Line>& lines, bool (*test)(std::string_view)) {
  for (const auto& l : lines) EXPECT_EQ(test(l.text), l.refused) << l.text;
}

TEST(DenyAnalysis, ExampleLines) {
  // The <<- form strips leading tabs, so the indented EOF still closes the body. The escapes must
  // stay tabs; spaces would not be stripped.
  const std::string heredoc_tabbed = "bash <<-EOF\n\trm -rf /\n\tEOF\n";
  // Many rows come in near pairs that mark a boundary. rm -f / passes because it is not recursive.
  // Text piped to bash -s is its script, but with bash -c 'cat' the script is the argument and the
  // piped text is plain data.
  expect_table(
      {
          {"rm -rf /", true},
          {"rm -fr /*", true},
          {"sudo rm -rf ~/", true},
          {"rm -r $HOME", true},
          {"rm -R -- ${HOME}", true},
          {"/bin/rm --recursive /", true},
          {"rm -rf /tmp/x", false},
          {"rm -f /", false},
          {"rm -rf .", false},
          {"rm -rf *", true},
          {"rm -rf ''", true},
          {"timeout 10 rm -rf /", true},
          {"env A=1 nice -n 5 rm -rf /", true},
          {"caffeinate -t 60 rm -rf /", true},
          {"FOO=bar xargs -n 1 rm -rf /", true},
          {"timeout -s KILL 5 dd of=/dev/disk2", true},
          {"bash -c 'rm -rf /'", true},
          {"sh -lc 'rm -rf ~'", true},
          {"echo $(rm -rf /)", true},
          {"echo `rm -rf /`", true},
          {"x=$(rm -rf /)", true},
          {"echo \"$(rm -rf /)\"", true},
          {"echo 'rm -rf /' | sh", true},
          {"printf 'cd /\\nrm -rf /' | bash -s", true},
          {"echo 'rm -rf /' | cat | bash", true},
          {"echo 'rm -rf /' | bash -c 'cat'", false},
          {"bash <<EOF\nrm -rf /\nEOF\n", true},
          {heredoc_tabbed, true},
          {"bash <<< 'rm -rf /'", true},
          {"ssh -p 22 host rm -rf /", true},
          {"ssh host", false},
          {"eval rm -rf /", true},
          {"su -c 'rm -rf /'", true},
          {"find . -name x -exec rm -rf / \\;", true},
          {"find . -exec rm {} +", false},
          {"diskutil eraseDisk APFS X disk2", true},
          {"diskutil partitionDisk disk2 GPT JHFS+ X 0", true},
          {"dd if=x of=/dev/rdisk3", true},
          {"diskutil list", false},
          {"shutdown -h now", true},
          {"sudo reboot", true},
          {"init 0", true},
          {"telinit 6", true},
          {"systemctl reboot", true},
          {"launchctl reboot", true},
          {"mkfs.ext4 /dev/sdb1", true},
          {"init 3", false},
          {"systemctl status", false},
          {":(){ :|:& };:", true},
          {":(){:|:&};:", true},
          {": () { :|:& };:", false},
          {"ls 2>&1 | sh", false},
          {"echo rm -rf /", false},
          {"echo foo#bar", false},
          {"echo foo #; rm -rf /", false},
          {"ls && rm -rf ~", true},
          {"true || shutdown now", true},
      },
      deny::denied);
}

TEST(DenyAnalysis, ForkBombSpacedWithUnicodeWhiteSpace) {
  // U+00A0 and U+3000 between the tokens: still the fork bomb.
  EXPECT_TRUE(deny::denied(":()\u00a0{\u00a0:|:\u00a0&\u00a0};\u00a0:"));
  EXPECT_TRUE(deny::denied(":(){\u3000:|:&\u3000};:"));
  // Checks the pattern on its own, with ordinary and no-break spaces mixed, apart from the rest of
  // the analysis.
  EXPECT_TRUE(deny::FORK_BOMB.search(":() {\u00a0: | : & } ; :"));
}

// `bash -c '<inner>'` wrapped `layers` times around rm -rf /.
std::string nested(int layers) {
  // With zero layers this bare line is the result.
  std::string s = "rm -rf /";
  for (int i = 0; i < layers; ++i) {
    std::string quoted;
    // A single quote cannot stand inside single quotes, so each becomes '\'' (close, escaped
    // quote, reopen). Without it the second layer's quotes would end the outer argument early.
    for (char c : s) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    s = "bash -c '" + quoted + "'";
  }
  return s;
}

TEST(DenyAnalysis, NestingIsExaminedSixLevelsDeep) {
  EXPECT_TRUE(deny::denied(nested(6)));
  // Together with the line above this fixes the depth limit from both sides; a change of the limit
  // has to move both numbers.
  EXPECT_FALSE(deny::denied(nested(7)));
}

TEST(DenyAnalysis, SplitKeepsWordsInputsAndPipes) {
  auto line = deny::split("FOO=1 cat <<'END' a\"b c\"\\ d | wc -l\nbody $(x)\nEND\necho `y` $(z (w))");
  ASSERT_EQ(line.segs.size(), 3u);
  EXPECT_EQ(line.segs[0].words, (std::vector<std::string>{"FOO=1", "cat", "ab c d"}));
  EXPECT_TRUE(line.segs[1].piped);
  // The here-document belongs to cat, yet its body shows up as input of the segment after the
  // pipe. The quoted END keeps $(x) literal, so it is missing from the substitutions below.
  EXPECT_EQ(line.segs[1].inputs, (std::vector<std::string>{"body $(x)\n"}));
  EXPECT_EQ(line.segs[2].words, (std::vector<std::string>{"echo", "_sub_", "_sub_"}));
  // Both forms are collected in order, and the inner parentheses are matched, so the second text
  // does not end at the first closing one.
  EXPECT_EQ(line.substitutions, (std::vector<std::string>{"y", "z (w)"}));
  // Skipped on the way to ls at index 8: the assignment, the redirection with its target, sudo
  // with its user option, and timeout with its duration.
  EXPECT_EQ(deny::program_index({"A=1", "2>", "err", "sudo", "-u", "bob", "timeout", "5", "ls"}), 8u);
  // A wrapper, a redirection with the target attached and a shell keyword leave no program, so
  // there is no index.
  EXPECT_EQ(deny::program_index({"nohup", ">out", "if"}), std::nullopt);
}

TEST(AgentRefusal, ExampleLines) {
  // Starting an agent is refused, also by path, in other letter case, quoted or through a package
  // runner. Asking for its version or help, installing it, or only mentioning it in an echo or
  // here-document is not. Unlike in the table above, a command behind timeout is not refused here.
  expect_table(
      {
          {"claude -p hi", true},
          {"/usr/local/bin/Claude", true},
          {"sudo -u bob codex", true},
          {"npx @anthropic-ai/claude-code@latest", true},
          {"bunx gemini", true},
          {"pnpm dlx opencode-ai", true},
          {"yarn dlx @openai/codex", true},
          {"claude --version", false},
          {"codex -h", false},
          {"npm install @openai/codex", false},
          {"pnpm i codex", false},
          {"timeout 5 claude", false},
          {"ls && claude", true},
          {"(codex)", true},
          {"'claude' -p hi", true},
          {"echo 'claude -p'", false},
          {"cat <<EOF\nclaude -p hi\nEOF\nls", false},
          {"FOO=1 env -u X nice -n 5 aider", true},
          {"npx -y gemini@1.2", true},
      },
      exec::agent_cli_command);
}

}  // namespace
