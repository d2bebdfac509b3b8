// The filter's decisions on paths: built-in directories and secret names, git metadata, the
// attachments folder by rules version, layered ignore files, and the private-key test.

#include <gtest/gtest.h>

#include "filter.h"
#include "fold.h"
#include "private_key.h"

namespace zv_filter {
namespace {

using K = Exclusion::Kind;

struct Case {
  const char* path;
  bool is_dir;
  std::optional<Exclusion> want;
};

void expect_cases(const Filter& f, const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(f.decide(c.path, c.is_dir), c.want) << c.path;
}

TEST(FilterDecide, BuiltinRules) {
  const Filter f = Filter::with_version(false, 2);
  expect_cases(f, {
                      {"", false, std::nullopt},
                      {"/", false, std::nullopt},
                      {".", false, std::nullopt},
                      {"./", false, std::nullopt},
                      {"Node_Modules/x.js", false, Exclusion{K::BuiltinDir, "node_modules"}},
                      {"NODE_MODULES", true, Exclusion{K::BuiltinDir, "node_modules"}},
                      {"dist", false, std::nullopt},
                      {"a/b/.venv/c/d.py", false, Exclusion{K::BuiltinDir, ".venv"}},
                      {"a/\u200bBuild/x", false, Exclusion{K::BuiltinDir, "build"}},
                      {".env", false, Exclusion{K::SecretFile, ".env*"}},
                      {".env.local", false, Exclusion{K::SecretFile, ".env*"}},
                      {".envrc", false, Exclusion{K::SecretFile, ".env*"}},
                      {"conf/prod.env", false, Exclusion{K::SecretFile, "*.env"}},
                      {"id_rsa.pub", false, Exclusion{K::SecretFile, "id_rsa*"}},
                      {"SERVER.KEY", false, Exclusion{K::SecretFile, "*.key"}},
                      {"certs.pem/readme", false, std::nullopt},
                      {"x/.git-credentials", false, Exclusion{K::SecretFile, ".git-credentials"}},
                      {".git/config", false, Exclusion{K::Git, ""}},
                      {"a/.GIT./HEAD", false, Exclusion{K::Git, ""}},
                      {"GIT~1/HEAD", false, Exclusion{K::Git, ""}},
                      {"a/.git  /x", false, Exclusion{K::Git, ""}},
                      {"a/ .git/x", false, std::nullopt},
                      {".gitignore", false, std::nullopt},
                      {".hg/hgrc", false, Exclusion{K::Git, ""}},
                      {"a/.HG./store/x", false, Exclusion{K::Git, ""}},
                      {"b/.Svn /wc.db", false, Exclusion{K::Git, ""}},
                      {".hgignore", false, std::nullopt},
                      {"a/.svnx/y", false, std::nullopt},
                      {"a//b/./c.txt", false, std::nullopt},
                      {".zv-attachments/img.png", false, std::nullopt},
                  });
}

TEST(FilterDecide, GitAndAttachmentsDependOnFlagAndVersion) {
  expect_cases(Filter::with_version(true, 2), {{".git/config", false, std::nullopt},
                                               {".git/node_modules/x", false, std::nullopt},
                                               {".hg/hgrc", false, std::nullopt},
                                               {".hg/node_modules/x", false, Exclusion{K::BuiltinDir, "node_modules"}}});
  expect_cases(Filter::with_version(false, 3),
               {{".zv-attachments/img.png", false, Exclusion{K::Attachments, ".zv-attachments"}},
                {"a/.ZV-Attachments/x", false, Exclusion{K::Attachments, ".zv-attachments"}}});
  expect_cases(Filter::with_version(true, 7), {{".zv-attachments/img.png", false, std::nullopt}});
  EXPECT_EQ(Filter::with_version(false, 9).version(), 3u);
  EXPECT_EQ(Filter::with_version(false, 1).version(), 2u);
}

TEST(FilterDecide, DeeperLayersComeFirstButNothingLeavesAnIgnoredDirectory) {
  Filter f = Filter::with_version(false, 2);
  ASSERT_TRUE(f.add_gitignore("", "*.log\n"));
  ASSERT_TRUE(f.add_gitignore("", "/vendor/\r\n# comment\n\n!keep.me\n"));
  ASSERT_TRUE(f.add_gitignore("./a/", "!debug.log\n"));
  ASSERT_TRUE(f.add_gitignore("vendor", "!keep.txt\n"));
  expect_cases(f, {
                      {"b/debug.log", false, Exclusion{K::Ignored, ""}},
                      {"a/debug.log", false, std::nullopt},
                      {"a/other.log", false, Exclusion{K::Ignored, ""}},
                      {"vendor/keep.txt", false, Exclusion{K::Ignored, ""}},
                      {"x/vendor/y", false, std::nullopt},
                  });
  EXPECT_EQ(f.layers().front().base, "a");
}

TEST(FilterDecide, RefusedIgnoreFileLeavesTheFilterAsItWas) {
  Filter f = Filter::with_version(false, 2);
  auto refused = f.add_gitignore("sub/dir", "ok\n[abc\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "failed to parse .gitignore (sub/dir): unclosed character class; missing ']'");
  EXPECT_TRUE(f.layers().empty());
}

TEST(FilterDecide, PrivateKeyMarkersInTheHead) {
  const Filter f = Filter::with_version(false, 2);
  const std::string rsa = "-----BEGIN RSA PRIVATE KEY-----\nMIIE...\n";
  EXPECT_EQ(f.decide_with_head("notes.txt", rsa), (Exclusion{K::PrivateKey, ""}));
  EXPECT_EQ(f.decide_with_head("k", "x -----BEGIN -----BEGIN PRIVATE KEY-----"), (Exclusion{K::PrivateKey, ""}));
  EXPECT_EQ(f.decide_with_head("k", "-----BEGIN ENCRYPTED PRIVATE KEY-----"), (Exclusion{K::PrivateKey, ""}));
  EXPECT_EQ(f.decide_with_head("a.env", rsa), (Exclusion{K::SecretFile, "*.env"}));
  EXPECT_EQ(f.decide_with_head("k", "-----BEGIN CERTIFICATE-----\n"), std::nullopt);
  EXPECT_EQ(f.decide_with_head("k", "-----BEGIN PUBLIC KEY-----\n"), std::nullopt);
  EXPECT_EQ(f.decide_with_head("k", "-----BEGIN PGP PRIVATE KEY BLOCK-----"), std::nullopt);
  EXPECT_EQ(f.decide_with_head("k", "-----BEGIN A B PRIVATE KEY-----"), std::nullopt);
  EXPECT_EQ(Filter::with_version(true, 2).decide_with_head(".git/k", rsa), std::nullopt);

  const std::string key = "-----BEGIN PRIVATE KEY-----";
  std::string head(8192 - key.size(), 'x');
  EXPECT_TRUE(has_private_key_marker(head + key));
  std::string late(8190, 'x');
  EXPECT_FALSE(has_private_key_marker(late + key));
}

TEST(FilterDecide, FoldingDropsInvisiblesAndMapsFully) {
  EXPECT_EQ(fold_segment("A\u200dB\ufeff\u202e"), "ab");
  EXPECT_EQ(fold_segment("\u017Fsh"), "ssh");
  EXPECT_EQ(fold_segment("\u0130X"), "i\u0307x");
  EXPECT_EQ(fold_segment("\u00C9t\u00C9"), "\u00e9t\u00e9");
  EXPECT_TRUE(is_git_segment(".Git. ."));
  EXPECT_TRUE(is_git_segment("GIT~1"));
  EXPECT_FALSE(is_git_segment("git~1."));
  EXPECT_TRUE(has_git_segment("a/b/.git"));
  EXPECT_FALSE(has_git_segment("a/.github/x"));
}

}  // namespace
}  // namespace zv_filter
