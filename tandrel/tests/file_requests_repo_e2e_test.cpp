// The server's file and commit requests through the real binary over a real repository: names
// that are never listed or read, the listing order, the history window and commit details, and
// a ".git" file that names a repository elsewhere.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "desktop_client.h"
#include "eventually.h"
#include "fake_server.h"
#include "json/parse.h"
#include "json/write.h"
#include "store/store.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Desktop;
using testing_support::eventually;
using testing_support::FakeServer;
using testing_support::Reply;
using testing_support::TempDir;
using testing_support::write_file;

// Runs a git command line in `dir` with a fixed identity and gives its output.
std::string git(const fs::path& dir, const std::string& cmd) {
  const fs::path out = dir.parent_path() / ".git-out";
  const std::string full = "cd '" + dir.string() +
                           "' && export GIT_AUTHOR_NAME=Ann GIT_AUTHOR_EMAIL=ann@example.com GIT_COMMITTER_NAME=Ann "
                           "GIT_COMMITTER_EMAIL=ann@example.com GIT_CONFIG_NOSYSTEM=1 HOME='" +
                           dir.string() + "'; " + cmd + " > '" + out.string() + "' 2>&1";
  EXPECT_EQ(std::system(full.c_str()), 0) << cmd << ": " << testing_support::read_file(out);
  std::string text = testing_support::read_file(out);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

class FileRequestsRepoE2E : public ::testing::Test {
 protected:
  FileRequestsRepoE2E() {
    fs::create_directories(tmp_ / "data");
    fs::create_directories(tmp_ / "home");
    fs::create_directories(proj_);
    auto store = store::Store::open(tmp_ / "data" / "helper.sqlite3");
    EXPECT_TRUE(store && store->put("sync_device:u1", std::string("dev-1")));
    EXPECT_TRUE(store && store->put("local_exec.workdir.P1", proj_.string()));
  }

  // Answers the requests (one JSON object each) in one poll and gives each answer by its id.
  std::map<std::string, json::Value> serve(const std::vector<std::string>& requests,
                                           std::map<std::string, std::string> env = {}) {
    std::string body = R"({"requests":[)";
    for (std::size_t i = 0; i < requests.size(); ++i) body += (i ? "," : "") + requests[i];
    server_.push("POST", "/machine/v1/file-requests", Reply::json(200, body + "]}"));
    server_.on("POST", "/machine/v1/file-requests", Reply::never());
    server_.on("POST", "/machine/v1/file-results", Reply::json(200, "{}"));
    env.emplace("HOME", (tmp_ / "home").string());
    Desktop d(std::move(env));
    d.init(tmp_ / "data", server_.base_url());
    d.sign_in("tok", "u1");
    std::map<std::string, json::Value> out;
    EXPECT_TRUE(eventually(
        [&] {
          out.clear();
          for (const auto& r : server_.requests()) {
            if (r.path() != "/machine/v1/file-results") continue;
            auto v = json::parse(r.body);
            if (v) out.emplace(v->find("request_id")->as_string(), std::move(*v));
          }
          return out.size() == requests.size();
        },
        30s));
    return out;
  }
  static std::string code(const json::Value& v) {
    const auto* c = v.find("error_code");
    return c ? c->as_string() : "ok";
  }

  TempDir tmp_;
  fs::path proj_ = tmp_ / "home/proj";
  FakeServer server_;
};

std::string req(const std::string& id, const std::string& members, const std::string& project = "P1") {
  return R"({"request_id":")" + id + R"(","project_id":")" + project + R"(",)" + members + "}";
}

TEST_F(FileRequestsRepoE2E, NamesNeverShownAndTheListingOrder) {
  for (const char* f : {".env", "id_rsa", "notes-secret.md", "Cert.PEM", "keys.keystore"}) write_file(proj_ / "ex" / f);
  for (const char* d : {".git", "secrets", ".Git"}) fs::create_directories(proj_ / "ex" / d);
  for (const char* f : {"B", "a", "a.txt"}) write_file(proj_ / "order" / f);
  fs::create_directories(proj_ / "order/z");
  write_file(proj_ / "plain.txt", "hello");
  fs::create_hard_link(proj_ / "plain.txt", proj_ / "twin.txt");
  write_file(proj_ / "key.txt", std::string(8000, 'x') + "-----BEGIN OPENSSH PRIVATE KEY-----\n");
  write_file(proj_ / "late.txt", std::string(8192, 'x') + "-----BEGIN OPENSSH PRIVATE KEY-----\n");
  fs::create_directories(proj_ / "abc");
  const std::string long_name(1020, 'n');
  auto got = serve({req("l1", R"("op":"list","path":"ex")"), req("l2", R"("op":"list","path":"order")"),
                    req("l3", R"("op":"list","path":"abcd/)" + long_name + "\""),
                    req("r1", R"("op":"read","path":"twin.txt")"), req("r2", R"("op":"read","path":"key.txt")"),
                    req("r3", R"("op":"read","path":"late.txt")")});
  const auto names = [&](const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : got.at(id).find("list")->find("entries")->as_array()) out.push_back(e.find("name")->as_string());
    return out;
  };
  EXPECT_EQ(names("l1"), (std::vector<std::string>{"secrets"}));
  EXPECT_EQ(names("l2"), (std::vector<std::string>{"z", "B", "a", "a.txt"}));
  for (const char* id : {"l3", "r1", "r2"}) EXPECT_EQ(code(got.at(id)), "not_found") << id;
  EXPECT_EQ(code(got.at("r3")), "ok");
}

TEST_F(FileRequestsRepoE2E, HistoryWindowAndCommitDetails) {
  git(proj_, "git init -q -b main .");
  write_file(proj_ / "a.txt", "one\n");
  write_file(proj_ / ".env", "K=1\n");
  write_file(proj_ / "keys/id_rsa", "k\n");
  git(proj_, "git add -A && git commit -qm first");
  const std::string root = git(proj_, "git rev-parse HEAD");
  git(proj_, "git mv a.txt b.txt && git commit -qm 'rename it'");
  const std::string renamed = git(proj_, "git rev-parse HEAD");
  // 110 empty commits on top, in one run of git.
  std::string stream;
  for (int i = 1; i <= 110; ++i) {
    const std::string title = "c" + std::to_string(i);
    stream += "commit refs/heads/main\ncommitter Ann <ann@example.com> " + std::to_string(1'700'000'000 + i) +
              " +0000\ndata " + std::to_string(title.size()) + "\n" + title + "\n";
    if (i == 1) stream += "from " + renamed + "\n";
    stream += "\n";
  }
  write_file(tmp_ / "commits.fi", stream);
  git(proj_, "git fast-import --quiet < '" + (tmp_ / "commits.fi").string() + "' && git tag -a v1 -m t");
  const std::string tag = git(proj_, "git rev-parse v1");
  // A repository named by GIT_DIR in the helper's environment is not the one served.
  fs::create_directories(tmp_ / "other");
  git(tmp_ / "other", "git init -q . && git commit -q --allow-empty -m elsewhere");

  auto got = serve({req("h0", R"("op":"commits","limit":0)"), req("h500", R"("op":"commits","limit":500)"),
                    req("h", R"("op":"commits")"), req("root", R"("op":"commit","sha":")" + root + "\""),
                    req("mv", R"("op":"commit","sha":")" + renamed + "\""),
                    req("tag", R"("op":"commit","sha":")" + tag + "\"")},
                   {{"GIT_DIR", (tmp_ / "other/.git").string()}});
  const auto items = [&](const std::string& id) { return got.at(id).find("commits")->find("items")->as_array().size(); };
  EXPECT_EQ(items("h0"), 1u);
  EXPECT_EQ(items("h500"), 101u);
  EXPECT_EQ(items("h"), 31u);
  EXPECT_EQ(got.at("h").find("commits")->find("items")->as_array()[0].find("title")->as_string(), "c110");
  const auto files = [&](const std::string& id) { return json::to_string(*got.at(id).find("commit")->find("files")); };
  EXPECT_EQ(files("root"), R"([{"path":"a.txt","status":"added","additions":1,"deletions":0}])");
  EXPECT_EQ(files("mv"), R"([{"path":"b.txt","status":"renamed","old_path":"a.txt","additions":0,"deletions":0}])");
  EXPECT_EQ(code(got.at("tag")), "not_found");
}

// The session wrote a ".git" file that names the password store's git directory: its history
// is not listed and its commits are not shown.
TEST_F(FileRequestsRepoE2E, AGitFileNamingASensitiveRepository) {
  const fs::path store = tmp_ / "home/.password-store";
  fs::create_directories(store);
  git(store, "git init -q . && git commit -q --allow-empty -m bank.example.com");
  const std::string secret = git(store, "git rev-parse HEAD");
  write_file(proj_ / ".git", "gitdir: " + (store / ".git").string() + "\n");
  auto got = serve({req("h", R"("op":"commits")"), req("c", R"("op":"commit","sha":")" + secret + "\"")});
  EXPECT_EQ(json::to_string(*got.at("h").find("commits")), R"({"head":"","items":[]})");
  EXPECT_EQ(code(got.at("c")), "not_found");
}

// Work trees whose git directory lies elsewhere are served with their commits (a linked work
// tree, a submodule checkout, a separate git directory); a ".git" file copied from a linked
// work tree names an admin folder that serves another folder, and is refused.
TEST_F(FileRequestsRepoE2E, WorkTreesWithTheirGitDirectoryElsewhere) {
  const fs::path base = tmp_ / "home/src";
  fs::create_directories(base / "main");
  git(base / "main", "git init -q . && git commit -q --allow-empty -m m1 && git commit -q --allow-empty -m m2");
  git(base / "main", "git worktree add -q ../linked");
  fs::create_directories(base / "lib");
  git(base / "lib", "git init -q . && git commit -q --allow-empty -m lib");
  git(base / "main", "git -c protocol.file.allow=always submodule add -q ../lib sub && git commit -qm sub");
  fs::create_directories(base / "sep");
  fs::create_directories(tmp_ / "stores");
  git(base / "sep", "git init -q --separate-git-dir='" + (tmp_ / "stores/sep.git").string() +
                        "' . && git commit -q --allow-empty -m s1 && git commit -q --allow-empty -m s2 && "
                        "git commit -q --allow-empty -m s3");
  fs::create_directories(base / "copy");
  write_file(base / "copy/.git", testing_support::read_file(base / "linked/.git"));
  const std::map<std::string, fs::path> folders = {
      {"P1", base / "linked"}, {"P2", base / "main/sub"}, {"P3", base / "sep"}, {"P4", base / "copy"}};
  {
    auto store = store::Store::open(tmp_ / "data" / "helper.sqlite3");
    for (const auto& [id, folder] : folders) ASSERT_TRUE(store && store->put("local_exec.workdir." + id, folder.string()));
  }
  std::vector<std::string> requests;
  for (const auto& [id, folder] : folders) {
    const std::string head = git(id == "P4" ? base / "linked" : folder, "git rev-parse HEAD");
    requests.push_back(req("h" + id, R"("op":"commits")", id));
    requests.push_back(req("c" + id, R"("op":"commit","sha":")" + head + "\"", id));
  }
  auto got = serve(requests);
  const auto items = [&](const std::string& id) { return got.at(id).find("commits")->find("items")->as_array().size(); };
  EXPECT_EQ(items("hP1"), 2u);
  EXPECT_EQ(items("hP2"), 1u);
  EXPECT_EQ(items("hP3"), 3u);
  for (const char* id : {"cP1", "cP2", "cP3"}) EXPECT_EQ(code(got.at(id)), "ok") << id;
  EXPECT_EQ(json::to_string(*got.at("hP4").find("commits")), R"({"head":"","items":[]})");
  EXPECT_EQ(code(got.at("cP4")), "not_found");
}

}  // namespace
