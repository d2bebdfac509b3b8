// Commit queries against real repositories, and the parsing of git's log and diff text:
// limits, ids, root commits, renames, hidden paths, a foreign GIT_DIR and a git that hangs.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "json/write.h"
#include "local_exec/fileops/commits.h"
#include "local_exec/fileops/commits_parse.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using local_exec::FileRequest;
using testing_support::write_file;

// Runs a git command line in `dir` with a fixed identity; the test fails when git does.
std::string sh(const fs::path& dir, const std::string& cmd) {
  // The folder is put in single quotes, so its path must not contain one. The error text of the
  // last command also lands in .out, for the failure message.
  const std::string full = "cd '" + dir.string() +
                           "' && GIT_AUTHOR_NAME=Ann GIT_AUTHOR_EMAIL=ann@example.com GIT_COMMITTER_NAME=Ann "
                           "GIT_COMMITTER_EMAIL=ann@example.com GIT_CONFIG_NOSYSTEM=1 HOME='" +
                           dir.string() + "' " + cmd + " > .out 2>&1";
  EXPECT_EQ(std::system(full.c_str()), 0) << cmd << ": " << testing_support::read_file(dir / ".out");
  std::string out = testing_support::read_file(dir / ".out");
  // Removed at once, so that a later "git add -A" in the same folder does not pick it up.
  fs::remove(dir / ".out");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Builds a real repository of five commits for each test: the first one, a pure rename, and three
// edits of the renamed file. From HEAD backwards these are "change 2", "change 1", "change 0",
// "rename it" and "first commit". The helpers wrap commits::serve() and pick values out of its
// JSON answers.
class CommitsTest : public ::testing::Test {
 protected:
  CommitsTest() {
    fs::create_directories(repo_);
    // canonical() needs an existing path, hence the order; it leaves repo_ without symbolic links.
    repo_ = fs::canonical(repo_);
    sh(repo_, "git init -q -b main . && printf '.out\\n' > .git/info/exclude");
    write_file(repo_ / "a.txt", "one\n");
    write_file(repo_ / ".env", "K=1\n");
    write_file(repo_ / "keys/id_rsa", "k\n");
    sh(repo_, "git add -A && git commit -qm 'first commit'");
    root_sha_ = sh(repo_, "git rev-parse HEAD");
    // The content is untouched, so git reports a full rename without added or deleted lines.
    sh(repo_, "git mv a.txt b.txt && git commit -qm 'rename it'");
    for (int i = 0; i < 3; ++i) {
      write_file(repo_ / "b.txt", "v" + std::to_string(i) + "\n");
      sh(repo_, "git commit -qam 'change " + std::to_string(i) + "'");
    }
  }

  // Fixed ids let a test compare a whole answer as text.
  json::Value serve(FileRequest r) {
    r.request_id = "q";
    r.project_id = "p";
    return commits::serve(repo_, tmp_ / "home", r);
  }
  // An unset limit or rev is passed on as unset, which exercises the defaults of the code under
  // test.
  json::Value history(std::optional<std::int64_t> limit, std::optional<std::string> rev = {}, std::string path = "") {
    FileRequest r;
    r.op = "commits";
    r.limit = limit;
    r.rev = std::move(rev);
    r.path = std::move(path);
    return serve(r);
  }
  json::Value detail(const std::string& sha) {
    FileRequest r;
    r.op = "commit";
    r.sha = sha;
    return serve(r);
  }
  // Only for answers that carry "commits": the lookups are dereferenced without a check, so a
  // refusal has to be examined with code() instead.
  static std::size_t items(const json::Value& v) { return v.find("commits")->find("items")->as_array().size(); }
  static std::string code(const json::Value& v) {
    const auto* c = v.find("error_code");
    return c ? c->as_string() : "ok";
  }

  testing_support::TempDir tmp_;
  // Initialised from tmp_, which therefore has to be declared first.
  fs::path repo_ = tmp_ / "repo";
  std::string root_sha_;
};

TEST_F(CommitsTest, HistoryWindowAndStart) {
  // A limit of 0 is raised to 1 and does not mean "no commits" or "no limit".
  EXPECT_EQ(items(history(0)), 1u);
  EXPECT_EQ(items(history({})), 5u);
  const auto all = history(500);
  EXPECT_EQ(items(all), 5u);
  const auto& first = all.find("commits")->find("items")->as_array()[0];
  EXPECT_EQ(first.find("title")->as_string(), "change 2");
  EXPECT_EQ(first.find("author_name")->as_string(), "Ann");
  EXPECT_EQ(first.find("changed_files")->as_u64(), 1u);
  // An id in capitals is accepted, and the answer gives it back in lower case.
  std::string upper = root_sha_;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const auto from_root = history({}, upper);
  EXPECT_EQ(from_root.find("commits")->find("head")->as_string(), root_sha_);
  EXPECT_EQ(items(from_root), 1u);
  // Neither a short id nor a well-formed but unknown one is an internal error; both are simply not
  // found.
  EXPECT_EQ(code(history({}, "abc")), "not_found");
  EXPECT_EQ(code(history({}, std::string(40, 'a'))), "not_found");
  // The leading "./" is dropped. The rename and three edits touch b.txt, while the first commit
  // knew the file as a.txt, so history is not followed across the rename.
  EXPECT_EQ(items(history({}, {}, "./b.txt")), 4u);
  // Absolute paths, "..", empty components and anything inside ".git" are refused as malformed
  // requests.
  for (const char* p : {"/etc", "a/../b", "a//b", "src/.git/config"}) EXPECT_EQ(code(history({}, {}, p)), "internal") << p;
  // Both files are in the first commit, yet the answer is a successful empty history, which does
  // not tell that they exist.
  for (const char* p : {".env", "keys/id_rsa"}) {
    EXPECT_EQ(json::to_string(history({}, {}, p)), R"({"request_id":"q","ok":true,"commits":{"head":"","items":[]}})");
  }
}

TEST_F(CommitsTest, DetailOfRootRenameAndTag) {
  const auto root = detail(root_sha_);
  ASSERT_EQ(code(root), "ok");
  // The root commit is compared with the empty tree; ".env" and "keys/id_rsa" are never named.
  EXPECT_EQ(json::to_string(*root.find("commit")->find("files")),
            R"([{"path":"a.txt","status":"added","additions":1,"deletions":0}])");
  // Three commits before HEAD is the rename.
  const std::string second = sh(repo_, "git rev-parse HEAD~3");
  EXPECT_EQ(json::to_string(*detail(second).find("commit")->find("files")),
            R"([{"path":"b.txt","status":"renamed","old_path":"a.txt","additions":0,"deletions":0}])");
  // An annotated tag is an object with its own id, and that id is not accepted in place of the
  // commit it points to.
  sh(repo_, "git tag -a v1 -m tagged");
  EXPECT_EQ(code(detail(sh(repo_, "git rev-parse v1"))), "not_found");
  // Git itself would resolve this prefix; the query takes full ids only.
  EXPECT_EQ(code(detail(root_sha_.substr(0, 12))), "not_found");
}

TEST_F(CommitsTest, OnlyTheTopFolderIsServedAndGitDirIsIgnored) {
  fs::create_directories(repo_ / "sub");
  FileRequest r;
  r.request_id = "q";
  r.op = "commits";
  // Git run in "sub" would find the repository above it, so zero items shows that the parent is
  // not served through a subfolder.
  EXPECT_EQ(items(commits::serve(repo_ / "sub", tmp_ / "home", r)), 0u);
  r.op = "commit";
  r.sha = root_sha_;
  // The same holds for a commit that does exist in the parent.
  EXPECT_EQ(code(commits::serve(repo_ / "sub", tmp_ / "home", r)), "not_found");

  fs::create_directories(tmp_ / "other");
  // One commit here against five in repo_ tells the two repositories apart.
  sh(tmp_ / "other", "git init -q . && git commit -q --allow-empty -m elsewhere");
  ::setenv("GIT_DIR", (tmp_ / "other/.git").c_str(), 1);
  const auto v = history({});
  ::unsetenv("GIT_DIR");
  // Git obeys GIT_DIR from its environment, so five items means that the variable did not reach
  // it. It is unset before the check so that later tests are not affected.
  EXPECT_EQ(items(v), 5u);
}

// A ".git" file (as a session may write one) naming another repository's git directory, in a
// sensitive location or anywhere outside the folder (a linked work tree's included), is not
// read; a git directory kept inside the folder under another name still is.
TEST_F(CommitsTest, AGitFileNamingAnotherRepository) {
  const fs::path home = tmp_ / "home";
  fs::create_directories(home / ".password-store");
  sh(home / ".password-store", "git init -q . && git commit -q --allow-empty -m secret-site");
  const std::string secret = sh(home / ".password-store", "git rev-parse HEAD");
  fs::create_directories(tmp_ / "elsewhere");
  sh(tmp_ / "elsewhere", "git init -q . && git commit -q --allow-empty -m elsewhere");
  const fs::path proj = tmp_ / "proj";
  FileRequest r;
  r.request_id = "q";
  // Reuses one request and sets op and sha on each call, so no id is left over from an earlier
  // question.
  const auto ask = [&](const std::string& op, const std::string& sha = {}) {
    r.op = op;
    r.sha = sha;
    return commits::serve(proj, home, r);
  };
  for (const fs::path& gitdir : {home / ".password-store/.git", tmp_ / "elsewhere/.git", repo_ / ".git"}) {
    // Each round starts from an empty folder whose only content is the ".git" file.
    fs::remove_all(proj);
    fs::create_directories(proj);
    write_file(proj / ".git", "gitdir: " + gitdir.string() + "\n");
    // Had the file been followed, the counts would be 1, 1 and 5.
    EXPECT_EQ(items(ask("commits")), 0u) << gitdir;
    EXPECT_EQ(code(ask("commit", secret)), "not_found") << gitdir;
  }
  fs::remove_all(proj);
  fs::create_directories(proj);
  // The git directory is inner.git inside proj, and git itself writes the ".git" file that points
  // to it.
  sh(proj, "git init -q --separate-git-dir=inner.git . && git commit -q --allow-empty -m inside");
  ASSERT_TRUE(fs::is_regular_file(proj / ".git"));
  EXPECT_EQ(items(ask("commits")), 1u);
  EXPECT_EQ(code(ask("commit", sh(proj, "git rev-parse HEAD"))), "ok");
}

// A work tree whose git directory lies outside it is served from that directory: a linked
// work tree, a submodule checkout and a separate git directory. A ".git" file naming the
// git directory of another such work tree is not, nor a separate git directory in a
// sensitive location.
TEST_F(CommitsTest, WorkTreesWithTheirGitDirectoryElsewhere) {
  const fs::path home = tmp_ / "home";
  // Added before the submodule commit below, so the linked branch stays at five commits while the
  // main one goes on to six.
  sh(repo_, "git worktree add -q ../linked");
  fs::create_directories(tmp_ / "lib");
  sh(tmp_ / "lib", "git init -q . && git commit -q --allow-empty -m lib-one && git commit -q --allow-empty -m lib-two");
  // Git by default refuses to clone a submodule from a local path, hence the setting for this one
  // command.
  sh(repo_, "git -c protocol.file.allow=always submodule add -q ../lib sub && git commit -qm 'add sub'");
  fs::create_directories(tmp_ / "sep");
  fs::create_directories(tmp_ / "stores");
  sh(tmp_ / "sep", "git init -q --separate-git-dir=" + (tmp_ / "stores/sep.git").string() +
                       " . && git commit -q --allow-empty -m sep-one");
  fs::create_directories(home / ".ssh");
  fs::create_directories(tmp_ / "keyed");
  sh(tmp_ / "keyed", "git init -q --separate-git-dir=" + (home / ".ssh/keyed.git").string() +
                         " . && git commit -q --allow-empty -m keyed");
  FileRequest r;
  r.request_id = "q";
  const auto ask = [&](const fs::path& folder, const std::string& op, const std::string& sha = {}) {
    r.op = op;
    r.sha = sha;
    return commits::serve(folder, home, r);
  };
  struct Served {
    fs::path folder;
    std::size_t commits;
  };
  for (const auto& [folder, n] : {Served{tmp_ / "linked", 5}, Served{repo_ / "sub", 2}, Served{tmp_ / "sep", 1}}) {
    // Guards the setup: with a real ".git" directory the case would prove nothing about git files.
    ASSERT_TRUE(fs::is_regular_file(folder / ".git")) << folder;
    EXPECT_EQ(items(ask(folder, "commits")), n) << folder;
    EXPECT_EQ(code(ask(folder, "commit", sh(folder, "git rev-parse HEAD"))), "ok") << folder;
  }
  // "keyed" is laid out like "sep" and also has a commit; only the place of its git directory,
  // under ".ssh", makes the difference.
  EXPECT_EQ(items(ask(tmp_ / "keyed", "commits")), 0u);
  // Another folder's ".git" file copied: the git directories record other work trees.
  for (const fs::path& from : {tmp_ / "linked", repo_ / "sub"}) {
    const fs::path proj = tmp_ / "copy";
    fs::remove_all(proj);
    fs::create_directories(proj);
    std::string line = testing_support::read_file(from / ".git");
    // A relative target is made absolute, or the copy would point at nothing and be refused for
    // that reason alone. The 8 is the length of "gitdir: ".
    if (line.find("gitdir: ../") == 0) line = "gitdir: " + (from / line.substr(8, line.find('\n') - 8)).string() + "\n";
    write_file(proj / ".git", line);
    EXPECT_EQ(items(ask(proj, "commits")), 0u) << from;
    EXPECT_EQ(code(ask(proj, "commit", sh(from, "git rev-parse HEAD"))), "not_found") << from;
  }
}

TEST_F(CommitsTest, AHungGitIsKilledAtItsLimit) {
  fs::create_directories(tmp_ / "bin");
  // exec replaces the shell, so the process to be killed is the sleep itself and no child is left
  // behind.
  write_file(tmp_ / "bin/git", "#!/bin/sh\nexec sleep 30\n");
  fs::permissions(tmp_ / "bin/git", fs::perms(0755));
  // Copied into a string, because the pointer from getenv may become invalid once setenv changes
  // the variable.
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", ((tmp_ / "bin").string() + ":" + old_path).c_str(), 1);
  const auto t0 = std::chrono::steady_clock::now();
  auto out = commits::git_with_timeout(repo_, {"log"}, 100, std::chrono::milliseconds(200));
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(out.has_value());
  // Far above the 200 ms limit, for slow machines, and far below the 30 s that the fake git would
  // take.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(CommitParsing, LogItemsAndAttribution) {
  const std::string id(40, 'a'), id2(40, 'b');
  // Builds one log record: 0x1e opens it, 0x1f separates its fields, and the per-file counts
  // follow after a newline. Without trailer_field it has seven fields instead of eight.
  auto rec = [](const std::string& sha, const std::string& parents, const std::string& name, const std::string& subj,
                const std::string& ae, const std::string& trailers, const std::string& body, bool trailer_field = true) {
    // The escapes stand apart from the text after them, because a hex escape takes in every hex
    // digit that follows: "\x1f1700" would be one escape.
    std::string r = "\x1e" + sha + "\x1f" + parents + "\x1f" + name + "\x1f" + "1700000000\x1f" + subj + "\x1f" + ae +
                    "\x1f" + "c@example.com";
    if (trailer_field) r += "\x1f" + trailers;
    return r + "\n" + body;
  };
  const std::string text =
      id + "\n" + rec(id, id2, "  ", "  t\xEF\xBF\xBDitle  ", " Agent@X.com ", "", "1\t2\ta\n3\t4\tb\n") +
      rec(id2, id + " " + id2, std::string(300, 'n'), "merge", "x@y", "A <a@anthropic.com>\x1d" "B <b@openai.com>", "") +
      rec(id, "", "Solo", "seven fields", "agent@x.com", "", "", false) +
      rec("nothex", "", "n", "skipped", "", "", "");
  auto parsed = commits::parse_log(text, false, std::string("agent@x.com"));
  EXPECT_EQ(parsed.head, id);
  ASSERT_EQ(parsed.items.size(), 3u);
  // The replacement character and outer spaces are taken out of the title, but the author's name
  // of two spaces is kept. Two count lines give changed_files 2. The author address matches the
  // agent's after trimming and ignoring case; without trailers, the agent object stays empty.
  EXPECT_EQ(json::to_string(parsed.items[0]),
            R"({"sha":")" + id +
                R"(","title":"title","authored_at":"2023-11-14T22:13:20Z","author_name":"  ","changed_files":2,"agent":{}})");
  EXPECT_EQ(parsed.items[1].find("author_name")->as_string().size(), 200u);
  // The merge record has no count lines, so the field is absent rather than 0.
  EXPECT_EQ(parsed.items[1].find("changed_files"), nullptr);
  // The author address is not the agent's here, so this attribution comes from the trailers.
  EXPECT_EQ(json::to_string(*parsed.items[1].find("agent")), R"({"harness":"claude_code"})");
  // The address does match, but a record without the trailer field gets no attribution.
  EXPECT_EQ(parsed.items[2].find("agent"), nullptr);
  // A cut log loses its last record, which may be incomplete.
  EXPECT_EQ(commits::parse_log(text.substr(0, text.find("\x1enothex")), true, {}).items.size(), 2u);
  // The first line has to be a commit id; otherwise the records after it are ignored too.
  EXPECT_TRUE(commits::parse_log("not an id\n" + rec(id, "", "n", "s", "", "", ""), false, {}).items.empty());
}

TEST(CommitParsing, DetailEntries) {
  using namespace std::string_literals;
  // NUL-separated fields: a status, then one path, or two for a rename or copy. The s suffix keeps
  // the embedded zero bytes in the string.
  const std::string ns = "R100\0a.txt\0b.txt\0C75\0a.txt\0c.txt\0T\0t.bin\0M\0m.txt\0A\0.env.local\0D\0gone\0"s;
  // A rename has an empty path after its counts, then the old and new names. The literal is split
  // before the 5, which would otherwise join the "\0" as an octal escape.
  const std::string num = "1\t2\t\0a.txt\0b.txt\0-\t-\tt.bin\0" "5\t0\tm.txt\0"s;
  // Entries come out sorted by path. A copy counts as added, a type change as modified, and
  // .env.local is missing. The binary file has dashes for counts, so none are given.
  EXPECT_EQ(json::to_string(commits::parse_detail("s", ns, num)),
            R"({"sha":"s","files":[{"path":"b.txt","status":"renamed","old_path":"a.txt","additions":1,"deletions":2},)"
            R"({"path":"c.txt","status":"added"},{"path":"gone","status":"deleted"},)"
            R"({"path":"m.txt","status":"modified","additions":5,"deletions":0},{"path":"t.bin","status":"modified"}]})");
  std::string many;
  for (int i = 0; i < 301; ++i) many += "M\0f"s + std::to_string(1000 + i) + "\0"s;
  many += "M\0id_rsa\0"s;
  auto d = commits::parse_detail("s", many, "");
  EXPECT_EQ(d.find("files")->as_array().size(), 300u);
  // 301 visible files fill the list of 300 and leave one over; the hidden id_rsa is not counted,
  // since 2 would give it away.
  EXPECT_EQ(d.find("more_files")->as_u64(), 1u);
  // Cut text is trimmed back to its last NUL, because the name after it may be incomplete. The
  // status left without a path is then passed over.
  const std::string cut = commits::diff_text("M\0a\0M\0cut"s, true);
  EXPECT_EQ(cut, "M\0a\0M\0"s);
  EXPECT_EQ(json::to_string(commits::parse_detail("s", cut, "")),
            R"({"sha":"s","files":[{"path":"a","status":"modified"}]})");
}

TEST(CommitParsing, SensitivePaths) {
  // Matching ignores case, takes a backslash as a separator, and looks at folder names as well as
  // the last one.
  for (const char* p : {".env.local", "config/.env", "prod.env", ".envelope", "SSH/ID_RSA", "a\\.aws\\credentials",
                        "keys/server.PEM", "x/../.ssh/known_hosts"}) {
    EXPECT_TRUE(commits::sensitive_path(p)) << p;
  }
  for (const char* p : {"environment.txt", "id_rsa.pub", "docs/config/readme.md", "notes/env.md", ".env/"}) {
    // Of this list only ".env/" is sensitive: a trailing slash does not hide the name. The public
    // key and names that merely contain "env" pass.
    EXPECT_EQ(commits::sensitive_path(p), std::string_view(p) == ".env/") << p;
  }
  // The replacement character is dropped before counting; counted first, it would use up the
  // second place and leave only "a".
  EXPECT_EQ(commits::clip_chars("a\xEF\xBF\xBD" "bc", 2), "ab");
}

}  // namespace
