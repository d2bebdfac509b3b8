// The sensitive locations that the literal words of a program started without a shell reach:
// braces, JSON and globs are plain text there, while a word naming a location still counts.

#include <gtest/gtest.h>

#include "local_exec/policy/argument_words.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using local_exec::Sensitive;
using local_exec::SensitiveMode;

TEST(ArgumentWords, EachWordIsMatchedAsTheLiteralWordItIs) {
  testing_support::TempDir tmp;
  fs::create_directories(tmp / "home/proj");
  fs::create_directories(tmp / "home/real-kube");
  fs::create_directory_symlink(tmp / "home/real-kube", tmp / "home/.kube");
  const fs::path home = fs::canonical(tmp / "home");
  const std::string h = home.string();
  const fs::path proj = home / "proj";
  struct Case {
    std::vector<std::string> words;
    fs::path cwd;
    std::vector<std::string> rows;
  } cases[] = {
      // What no shell expands reaches nothing, even run in the home folder.
      {{"npx", "server", "--config", R"({"port":3000})"}, home, {}},
      {{"python3", "-c", "import json; print(json.dumps({'a': 1, 'b': [1, 2]}))"}, home, {}},
      {{"mdserve", "**/*.md", "{a,b}/*", "[.]s*", "?ssh"}, home, {}},
      {{"tool", "--dir=" + h + "/proj", ".sshx", "x.ssh"}, home, {}},
      // A word that names a location, in any of its forms.
      {{"cat", "~/.ssh"}, proj, {".ssh"}},
      {{"cat", h + "/.ssh/id_rsa"}, proj, {".ssh"}},
      {{"cat", "~/.SSH/id_rsa"}, proj, {".ssh"}},
      {{"tool", "--key=~/.aws/credentials"}, proj, {".aws"}},
      {{"tool", "~" + home.filename().string() + "/.gnupg"}, proj, {".gnupg"}},
      {{"python3", "-c", "print(open('" + h + "/.aws/credentials').read())"}, proj, {".aws"}},
      {{"node", "-e", "require('fs').readFileSync('.ssh/id_rsa')"}, home, {".ssh"}},
      {{"cat", ".ssh/id_rsa"}, home, {".ssh"}},
      {{"cat", ".ssh/id_rsa"}, proj, {}},
      {{"cat", "../.ssh/config"}, proj, {".ssh"}},
      {{"cat", h + "/real-kube/config"}, proj, {".kube"}},
      // An environment value is one more word; every location reached counts once.
      {{"srv", "/usr/bin:" + h + "/.ssh", "~/.aws", "~/.ssh/id_rsa"}, proj, {".ssh", ".aws"}},
  };
  const Sensitive guard = Sensitive::create(home, SensitiveMode::Deny);
  for (const Case& c : cases) {
    std::vector<std::string> rows;
    for (const auto& hit : policy::argument_hits(guard, c.words, c.cwd)) rows.push_back(hit.name);
    std::string line;
    for (const auto& w : c.words) line += w + " ";
    EXPECT_EQ(rows, c.rows) << line << "in " << c.cwd;
  }
  const auto hits = policy::argument_hits(guard, {"cat", "~/.ssh/id_rsa"}, proj);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].path, home / ".ssh");
  EXPECT_TRUE(policy::argument_hits(Sensitive::create(home, SensitiveMode::Allow), {"cat", "~/.ssh"}, home).empty());
}

}  // namespace
