// A cloud session's file operations through the real binary and its exec channel: reads, writes
// and edits, glob and grep, a skill's package and an attachment download through a proxy, and
// files reached under other names (hard links, links flipped while writes run, planted links).

#include <gtest/gtest.h>
#include <stdio.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "channel_e2e.h"
#include "deep_tree.h"
#include "encoding/base64.h"
#include "fake_proxy.h"
#include "json/parse.h"
#include "json/write.h"
#include "gif_stream.h"
#include "png_header.h"
#include "resident_memory.h"
#include "test_pki.h"
#include "webp_groups.h"

namespace {

namespace fs = std::filesystem;
using channel_e2e::ChannelE2E;
using testing_support::FakeServer;
using testing_support::png_header;
using testing_support::read_file;
using testing_support::Reply;
using testing_support::write_file;

// One request of a table and the answer it must get.
struct Case {
  const char* op;
  const char* args;
  const char* want;
};

// The attachments' storage over TLS, reached as zv.test through a CONNECT proxy that the
// helper is pointed at by env().
struct AttachmentStore {
  static testing_support::FakeConnectProxy::Options through(const FakeServer& to) {
    testing_support::FakeConnectProxy::Options po;
    po.tunnel_to = testing_support::Endpoint{"127.0.0.1", to.port()};
    return po;
  }
  std::map<std::string, std::string> env() const {
    return {{"HTTPS_PROXY", proxy.url()}, {"SSL_CERT_FILE", testing_support::TestPki::shared().ca_file().string()}};
  }
  // The args of a fetch of "hello" (served at /f) as n.txt.
  std::string hello_args(const std::string& id) const {
    return R"({"url":"https://zv.test:)" + std::to_string(files.port()) + R"(/f","attachment_id":")" + id +
           R"(","file_name":"n.txt","size":5})";
  }

  FakeServer files{testing_support::TestPki::shared().loopback()};
  testing_support::FakeConnectProxy proxy{through(files)};
};

class FileOpsE2E : public ChannelE2E {
 protected:
  // The result frame of one request, its members after "ok" up to its duration.
  std::string ask(const std::string& op, const std::string& args) {
    const std::string id = "q" + std::to_string(++next_id_);
    peer_->send_text(R"({"type":"request","request_id":")" + id + R"(","op":")" + op + R"(","args":)" + args + "}");
    std::string r = result_of(id);
    const std::string head = R"({"type":"result","request_id":")" + id + R"(",)";
    if (!r.starts_with(head)) return r;
    r.erase(0, head.size());
    if (r.ends_with("}")) r.pop_back();
    if (auto d = r.find(R"(,"duration_ms":)"); d != std::string::npos) r.erase(d);
    for (std::size_t p; (p = r.find(canonical_work() + "/")) != std::string::npos;) r.erase(p, canonical_work().size() + 1);
    return r;
  }
  std::string canonical_work() const { return fs::canonical(work_).string(); }
  // The session's policy: its project folder only, sensitive locations in `mode`.
  void project_policy(const std::string& mode) {
    server_.on("POST", "/v1/sessions/s1/local-exec:channel",
               Reply::json(200, R"({"channel_url":")" + server_.ws_url("/exec") +
                                    R"(","ticket":"tk-1","exec_policy":{"exec_enabled":true,"exec_scope":"project",)"
                                    R"("sensitive_paths_mode":")" + mode + R"("}})"));
  }
  int next_id_ = 0;
};

TEST_F(FileOpsE2E, ReadWriteAndEditAnswers) {
  write_file(work_ / "empty.txt", "");
  write_file(work_ / "crlf.txt", "one\r\ntwo");
  write_file(work_ / "twice.txt", "x aa y aa");
  write_file(work_ / "bad.txt", "ab\xFF");
  fs::create_directories(work_ / "dir");
  open();
  const Case cases[] = {
      {"read", R"({"file_path":"empty.txt"})", R"("ok":true,"content":"     1\t","total_lines":1,"truncated":false,"encoding":"text")"},
      {"read", R"({"file_path":"crlf.txt"})",
       R"("ok":true,"content":"     1\tone\r\n     2\ttwo","total_lines":2,"truncated":false,"encoding":"text")"},
      {"read", R"({"file_path":"crlf.txt","read_as":"TEXT"})",
       R"("ok":false,"error":{"code":"protocol","message":"read_as 取值不对：TEXT"})"},
      {"edit", R"({"file_path":"twice.txt","old_string":"aa","new_string":"b"})",
       R"("ok":false,"error":{"code":"conflict","message":"old_string 出现 2 次，不唯一；请给更多上下文或设 replace_all"})"},
      {"edit", R"({"file_path":"bad.txt","old_string":"ab","new_string":"c"})",
       R"("ok":false,"error":{"code":"conflict","message":"文件不是 UTF-8 文本"})"},
      {"write", R"({"file_path":"dir","content":"x"})", R"("ok":false,"error":{"code":"conflict","message":"目标是目录"})"},
      {"write", R"({"file_path":"new/n.txt","content":"a\r\nb"})", R"("ok":true,"path":"new/n.txt")"},
      {"edit", R"({"file_path":"crlf.txt","old_string":"two","new_string":"2"})", R"("ok":true,"path":"crlf.txt","replaced":1)"},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(c.op, c.args), c.want) << c.op << " " << c.args;
  EXPECT_EQ(read_file(work_ / "twice.txt"), "x aa y aa");
  EXPECT_EQ(read_file(work_ / "bad.txt"), "ab\xFF");
  EXPECT_EQ(read_file(work_ / "new/n.txt"), "a\r\nb");
  EXPECT_EQ(read_file(work_ / "crlf.txt"), "one\r\n2");
  EXPECT_TRUE(fs::is_empty(work_ / "dir"));
}

TEST_F(FileOpsE2E, GlobAndGrepAnswers) {
  write_file(work_ / "top.rs", "fn main() {}\r\n");
  write_file(work_ / "src/a.rs", "un café noir\nnaïveté\n");
  write_file(work_ / "src/deep/b.rs", "x");
  write_file(work_ / ".hidden.rs", "café");
  write_file(work_ / "gen.rs", "café");
  write_file(work_ / ".gitignore", "/gen.rs\n");
  write_file(work_ / "nul.rs", std::string("caf\0é café", 12));
  fs::create_symlink(work_ / "top.rs", work_ / "alias.rs");
  write_file(work_ / "long.txt", std::string(5000, 'a') + "!");
  open();
  const Case cases[] = {
      {"glob", R"({"pattern":"*.rs"})", R"("ok":true,"files":["nul.rs","src/a.rs","src/deep/b.rs","top.rs"],"truncated":false)"},
      {"glob", R"({"pattern":"src/*.rs"})", R"("ok":true,"files":["src/a.rs"],"truncated":false)"},
      {"glob", R"({"pattern":"src/**/*.rs"})", R"("ok":true,"files":["src/a.rs","src/deep/b.rs"],"truncated":false)"},
      {"grep", R"({"pattern":"fn","output_mode":"content"})", R"("ok":true,"text":"top.rs:1:fn main() {}")"},
      {"grep", R"({"pattern":"\\bcafé\\b","output_mode":"content"})", R"("ok":true,"text":"src/a.rs:1:un café noir")"},
      {"grep", R"({"pattern":"^\\w+$","output_mode":"count"})", R"("ok":true,"text":"src/a.rs:1\nsrc/deep/b.rs:1")"},
      {"grep", R"({"pattern":"é"})", R"("ok":true,"text":"src/a.rs")"},
      {"grep", R"({"pattern":"(a+)+$","path":"long.txt"})", R"("ok":false,"error":{"code":"timeout","message":"操作超时"})"},
      {"grep", R"({"pattern":"(a)\\1"})", R"("ok":false,"error":{"code":"protocol","message":"正则表达式无效"})"},
  };
  for (int i = 0; i < 600; ++i) write_file(work_ / "many" / ("f" + std::to_string(1000 + i)), "");
  const std::string capped = ask("glob", R"({"pattern":"*","path":"many"})");
  EXPECT_NE(capped.find(R"("many/f1000","many/f1001",)"), std::string::npos);
  EXPECT_TRUE(capped.ends_with(R"("many/f1499"],"truncated":true)")) << capped.substr(capped.size() - 60);
  for (const Case& c : cases) {
    std::string got = ask(c.op, c.args);
    // Extra members after the text (counts, truncation) are not what these cases are about.
    if (std::string_view(c.op) == "grep" && got.starts_with(R"("ok":true)")) got.erase(got.find('"', got.find(R"("text":")") + 8) + 1);
    EXPECT_EQ(got, c.want) << c.op << " " << c.args;
  }
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

std::string quoted(const std::string& s) { return json::to_string(json::Value(s)); }

// The lines of a grep text in byte order (grep lists in walk order).
std::vector<std::string> sorted_lines(const std::string& answer) {
  auto v = json::parse("{" + answer + "}");
  if (!v || !v->find("text")) return {answer};
  std::vector<std::string> lines;
  std::string text = v->find("text")->as_string();
  for (std::size_t start = 0; !text.empty();) {
    const std::size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Patterns nested or repeated far past any path, as glob patterns, grep's filter or a line that
// an ordinary write plants in .gitignore: refused with "protocol" or matched as what they
// mean, and the helper keeps answering.
TEST_F(FileOpsE2E, PatternsOfAnyDepthAnswerWithoutCrashing) {
  for (const char* f : {"x", "a/b/x", "a/y.txt"}) write_file(work_ / f, "hello\n");
  open();
  const std::string braces = repeat("{", 30'000) + "x" + repeat("}", 30'000);
  const std::string stars = repeat("**/", 200'000);
  const std::string bad = R"("ok":false,"error":{"code":"protocol","message":"glob 模式无效"})";
  EXPECT_EQ(ask("glob", R"({"pattern":)" + quoted(braces) + "}"), bad);
  EXPECT_EQ(ask("grep", R"({"pattern":"hello","glob":)" + quoted(braces) + "}"), bad);
  EXPECT_EQ(ask("glob", R"({"pattern":)" + quoted(stars + "x") + "}"), R"("ok":true,"files":["a/b/x","x"],"truncated":false)");
  EXPECT_EQ(sorted_lines(ask("grep", R"({"pattern":"hello","glob":)" + quoted(stars + "b/x") + "}")),
            std::vector<std::string>{"a/b/x"});
  EXPECT_EQ(ask("glob", R"({"pattern":"{x,*.txt}"})"), R"("ok":true,"files":["a/b/x","a/y.txt","x"],"truncated":false)");

  // The deep line ignores y.txt at any depth; the line deeper than any path matches nothing.
  const std::string planted = stars + "y.txt\n" + repeat("a/", 5000) + "x\n";
  EXPECT_EQ(ask("write", R"({"file_path":".gitignore","content":)" + quoted(planted) + "}"), R"("ok":true,"path":".gitignore")");
  EXPECT_EQ(sorted_lines(ask("grep", R"({"pattern":"hello","output_mode":"count"})")),
            (std::vector<std::string>{"a/b/x:1", "x:1"}));
  EXPECT_EQ(ask("glob", R"({"pattern":"**/*"})"), R"("ok":true,"files":["a/b/x","x"],"truncated":false)");
}

// Whether git itself ignores `rel` in the work tree `repo`, with the test's home and no system
// configuration.
bool git_ignores(const fs::path& home, const fs::path& repo, const std::string& rel) {
  const std::string cmd = "cd '" + repo.string() + "' && HOME='" + home.string() + "' XDG_CONFIG_HOME='" +
                          (home / ".config").string() + "' GIT_CONFIG_NOSYSTEM=1 git check-ignore -q -- '" + rel + "'";
  const int rc = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) <= 1) << cmd;
  return WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// One tree with a rule of every kind git reads: the ignore files of the folders, the
// repository's info/exclude, the file that core.excludesFile names ("~" expanded; the XDG
// file then unused), a nested repository with an exclude file of its own, and a linked work
// tree that shares its repository's. Global and exclude rules are anchored at the work tree
// that holds the path. glob and grep leave out exactly what git check-ignore says is ignored.
TEST_F(FileOpsE2E, GlobAndGrepIgnoreWhatGitIgnores) {
  env_ = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"XDG_CONFIG_HOME", (home_ / ".config").string()}};
  write_file(home_ / ".gitconfig", "[core]\n\texcludesFile = ~/global-ignore\n");
  write_file(home_ / "global-ignore", "*.tmp\n/top.out\n");
  write_file(home_ / ".config/git/ignore", "*.md\n");
  const std::string git = "HOME='" + home_.string() + "' GIT_CONFIG_NOSYSTEM=1 git -c user.name=A -c user.email=a@b.c ";
  for (const fs::path& repo : {work_, work_ / "vendor/lib"}) {
    fs::create_directories(repo);
    ASSERT_EQ(std::system((git + "init -q '" + repo.string() + "'").c_str()), 0);
  }
  ASSERT_EQ(std::system((git + "-C '" + work_.string() + "' commit -q --allow-empty -m one && " + git + "-C '" +
                         work_.string() + "' worktree add -q linked")
                            .c_str()),
            0);
  write_file(work_ / ".git/info/exclude", "/docs/draft.txt\n");
  write_file(work_ / "vendor/lib/.git/info/exclude", "generated.c\n");
  write_file(work_ / ".gitignore", "*.log\n");
  write_file(work_ / "sub/.gitignore", "/local.txt\n!keep.log\n");
  struct Row {
    const char* repo;  // the work tree git is asked in, relative
    const char* path;  // relative to that work tree
    bool ignored;
  };
  const Row rows[] = {
      {"", "top.out", true},  // global, anchored at the work tree
      {"", "sub/top.out", false},
      {"", "a.tmp", true},  // global
      {"", "sub/b.tmp", true},
      {"", "notes.md", false},  // the XDG file is not the one configured
      {"", "docs/draft.txt", true},  // info/exclude
      {"", "docs/final.txt", false},
      {"", "x.log", true},  // .gitignore
      {"", "sub/keep.log", false},  // re-included below
      {"", "sub/local.txt", true},
      {"", "local.txt", false},
      {"", "vendor/other/generated.c", false},
      {"vendor/lib", "generated.c", true},  // the nested repository's exclude
      {"vendor/lib", "main.c", false},
      {"vendor/lib", "top.out", true},  // global, anchored at the nested work tree
      {"vendor/lib", "c.tmp", true},
      {"linked", "docs/draft.txt", true},  // the shared exclude, anchored at the linked tree
      {"linked", "docs/final.txt", false},
  };
  std::vector<std::string> listed, listed_sub, listed_nested;
  for (const Row& r : rows) {
    const std::string repo = r.repo, full = repo.empty() ? r.path : repo + "/" + r.path;
    write_file(work_ / full, "x\n");
    EXPECT_EQ(git_ignores(home_, work_ / repo, r.path), r.ignored) << full;
    if (r.ignored) continue;
    listed.push_back(full);
    if (full.starts_with("sub/")) listed_sub.push_back(full);
    if (repo == "vendor/lib") listed_nested.push_back(full);
  }
  open();
  auto files = [](std::vector<std::string> paths) {
    std::sort(paths.begin(), paths.end());
    json::Array a;
    for (auto& p : paths) a.push_back(json::Value(std::move(p)));
    return R"("ok":true,"files":)" + json::to_string(json::Value(std::move(a))) + R"(,"truncated":false)";
  };
  EXPECT_EQ(ask("glob", R"({"pattern":"**"})"), files(listed));
  EXPECT_EQ(ask("glob", R"({"pattern":"**","path":"sub"})"), files(listed_sub));
  EXPECT_EQ(ask("glob", R"({"pattern":"**","path":"vendor/lib"})"), files(listed_nested));
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(sorted_lines(ask("grep", R"({"pattern":"x"})")), listed);
}

// Image reads: dimensions past the limit are refused from the header alone; a text file asked
// for as an image is no image.
TEST_F(FileOpsE2E, ImageReadsRefusedFromTheirHeader) {
  write_file(work_ / "wide.png", png_header(30'000, 100));
  write_file(work_ / "t.txt", "text");
  open();
  EXPECT_EQ(ask("read", R"({"file_path":"wide.png"})"),
            R"("ok":false,"error":{"code":"too_large","message":"图片尺寸或解码所需内存超出限制（20000×20000、512 MiB）"})");
  EXPECT_EQ(ask("read", R"({"file_path":"t.txt","read_as":"image"})"),
            R"("ok":false,"error":{"code":"not_image","message":"文件头不是 PNG、JPEG、GIF、WebP 图片"})");
}

// Under a sanitizer its slowness also runs reads past their time limits.
using testing_support::kSanitized;

// Image decoding holds one decoder budget (512 MiB) for the helper as a whole, plus a little:
// a GIF's frames cost its screen, not their own size, and three reads of a 19999 × 6000 RGBA
// PNG at once take turns, while pings on the channel and from the desktop are answered.
TEST_F(FileOpsE2E, ImageDecodingHoldsOneBudgetForTheWholeHelper) {
  if (kSanitized) GTEST_SKIP() << "resident sizes mean nothing under a sanitizer";
  using testing_support::GifFrame;
  constexpr std::size_t kPad = 5'300'000;  // past what travels as it is, so the image is decoded
  write_file(work_ / "frames3.gif",
             testing_support::gif_of(1, 1, std::vector<GifFrame>(3, GifFrame{0, 0, 16255, 16255}), kPad));
  write_file(work_ / "frames8.gif",
             testing_support::gif_of(1000, 1000, std::vector<GifFrame>(8, GifFrame{0, 0, 12000, 12000}), kPad));
  write_file(work_ / "wide.png", testing_support::png_flat(19'999, 6'000, 0x3366CCFFu, kPad));
  open();
  const pid_t pid = d_->process().pid();
  // Sends the reads at once and pings until every result is in: the peak growth of the
  // helper's resident memory in KiB, and each result.
  const auto reads = [&](const std::vector<std::string>& files) {
    testing_support::reset_peak(pid);
    const long base = testing_support::resident_kib(pid);
    std::map<std::string, std::string> results;
    for (std::size_t i = 0; i < files.size(); ++i) {
      peer_->send_text(R"({"type":"request","request_id":"img)" + std::to_string(++next_id_) +
                       R"(","op":"read","args":{"file_path":")" + files[i] + R"("}})");
    }
    int pongs = 0;
    while (results.size() < files.size()) {
      peer_->send_text(R"({"type":"ping","t":)" + std::to_string(pongs) + "}");
      for (bool ponged = false; !ponged;) {
        auto m = peer_->next(std::chrono::seconds(30));
        if (!m || m->kind != testing_support::FakeWsPeer::Message::Text) {
          ADD_FAILURE() << "the channel went quiet with " << results.size() << " results";
          return std::pair{-1L, results};
        }
        if (m->data.starts_with(R"({"type":"pong")")) {
          ponged = true;
          ++pongs;
        } else if (m->data.starts_with(R"({"type":"result")")) {
          const auto v = json::parse(m->data);
          results[v->find("request_id")->as_string()] = m->data;
        }
      }
      EXPECT_TRUE(d_->call("helper.ping", "{}").starts_with(R"({"result":)"));
    }
    EXPECT_GT(pongs, 0);
    return std::pair{testing_support::peak_kib(pid) - base, results};
  };
  constexpr long kBound = (512 + 64) * 1024;
  for (const char* gif : {"frames3.gif", "frames8.gif"}) {
    const auto [growth, results] = reads({gif});
    EXPECT_LT(growth, kBound) << gif;
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results.begin()->second.find(R"("ok":true,"encoding":"base64","mime_type":"image/png")"), std::string::npos)
        << results.begin()->second.substr(0, 300);
  }
  // Each of these takes nearly the whole budget, so they decode one after another: on a loaded
  // machine the last in line may reach its request's time limit first. What is judged is the
  // memory they hold at once, and that the budget refuses none of them.
  const auto [growth, results] = reads({"wide.png", "wide.png", "wide.png"});
  EXPECT_LT(growth, kBound);
  ASSERT_EQ(results.size(), 3u);
  int pictures = 0;
  for (const auto& [id, r] : results) {
    if (r.find(R"("width":2000,"height":600,"resized":true)") != std::string::npos) {
      ++pictures;
    } else {
      EXPECT_NE(r.find(R"("ok":false,"error":{"code":"timeout","message":"操作超时"})"), std::string::npos)
          << id << ": " << r.substr(0, 300);
    }
  }
  EXPECT_GE(pictures, 1);
}

// Hostile images read at once, each of which once kept a pool thread busy long past its answer
// or took gigabytes: thousands of compressed text chunks (skipped unread) and a lossless WebP
// naming 65,536 groups of prefix codes (refused from its stream). Meanwhile the desktop's pings
// come back at once, small reads are answered, and the helper stays within its budget.
TEST_F(FileOpsE2E, HostileImagesLeaveTheHelperFree) {
  if (kSanitized) GTEST_SKIP() << "resident sizes mean nothing under a sanitizer";
  const std::string texts = testing_support::png_flat_with_text(1500, 1000, 0x3366CCFFu, 2000, 4u << 20);
  std::vector<std::string> files;
  for (int i = 0; i < 4; ++i) {
    files.push_back("texts" + std::to_string(i) + ".png");
    write_file(work_ / files.back(), texts);
  }
  files.push_back("groups.webp");
  write_file(work_ / files.back(), testing_support::webp_lossless_groups(1024, 1024, 65'536, 11, 5'300'000));
  write_file(work_ / "small.txt", "one\n");
  write_file(work_ / "tiny.png", testing_support::png_flat(4, 4, 0x3366CCFFu));
  open();
  const pid_t pid = d_->process().pid();
  testing_support::reset_peak(pid);
  const long base = testing_support::resident_kib(pid);
  const auto send_read = [&](const std::string& file) {
    const std::string id = "h" + std::to_string(++next_id_);
    peer_->send_text(R"({"type":"request","request_id":")" + id + R"(","op":"read","args":{"file_path":")" + file + R"("}})");
    return id;
  };
  std::map<std::string, std::string> want;  // request id -> what its answer holds
  for (const auto& f : files) {
    want[send_read(f)] = f.ends_with(".png") ? R"("ok":true,"encoding":"base64","mime_type":"image/png")"
                                              : R"("ok":false,"error":{"code":"too_large")";
  }
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(d_->call("helper.ping").starts_with(R"({"result":{"pong":true)"));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
  want[send_read("small.txt")] = R"("ok":true,"content":)";
  want[send_read("tiny.png")] = R"("width":4,"height":4,"resized":false)";
  for (std::size_t answered = 0; answered < want.size();) {
    auto m = peer_->next(std::chrono::seconds(30));
    ASSERT_TRUE(m && m->kind == testing_support::FakeWsPeer::Message::Text) << answered << " answered";
    if (!m->data.starts_with(R"({"type":"result")")) continue;
    const auto v = json::parse(m->data);
    const std::string id = v->find("request_id")->as_string();
    ASSERT_TRUE(want.contains(id)) << m->data.substr(0, 300);
    EXPECT_NE(m->data.find(want[id]), std::string::npos) << id << ": " << m->data.substr(0, 300);
    ++answered;
  }
  EXPECT_LT(testing_support::peak_kib(pid) - base, (512 + 64) * 1024);
}

// A file 2,000 folders down is found by glob and grep of a helper limited to 1,024 descriptors.
TEST_F(FileOpsE2E, ADeepFileIsFoundUnderTheUsualDescriptorLimit) {
  testing_support::make_chain(work_, 2000, "d", "deep.txt");
  struct ::rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct ::rlimit lim = old;
  lim.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  open();  // the helper inherits the limit
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += "d/";
  EXPECT_EQ(ask("glob", R"({"pattern":"deep.txt"})"), R"("ok":true,"files":[")" + deep + R"(deep.txt"],"truncated":false)");
  EXPECT_EQ(ask("grep", R"({"pattern":"x"})"), R"("ok":true,"text":")" + deep + R"(deep.txt","truncated":false)");
}

// Repeated searches over 100,000 files leave the helper's memory where the first left it:
// nothing of a search is kept, and what it freed goes back to the system. The files of a folder
// are names of one file: searches read each name as a file of its own, while the tree costs
// the disk 1,000 files, since removing 100,000 files' blocks takes minutes on a busy disk.
TEST_F(FileOpsE2E, SearchesOverManyFilesKeepMemoryFlat) {
  if (kSanitized) GTEST_SKIP() << "resident sizes mean nothing under a sanitizer";
  for (int d = 0; d < 1000; ++d) {
    const fs::path dir = work_ / ("d" + std::to_string(d / 100)) / ("s" + std::to_string(d));
    fs::create_directories(dir);
    const std::string first = (dir / "file0.txt").string();
    write_file(first, "line of text\nneedle" + std::to_string(d) + "\n");
    for (int f = 1; f < 100; ++f) {
      const std::string path = (dir / ("file" + std::to_string(f) + ".txt")).string();
      ASSERT_EQ(::link(first.c_str(), path.c_str()), 0) << path;
    }
  }
  open();
  const pid_t pid = d_->process().pid();
  std::vector<long> rss;
  for (int round = 0; round < 6; ++round) {
    EXPECT_NE(ask("glob", R"({"pattern":"**/*.txt"})").find(R"("truncated":true)"), std::string::npos) << round;
    EXPECT_NE(ask("grep", R"({"pattern":"needle9\\d\\d","output_mode":"count"})").find(R"("ok":true)"), std::string::npos)
        << round;
    rss.push_back(testing_support::resident_kib(pid));
  }
  std::string shown;
  for (long r : rss) shown += std::to_string(r / 1024) + " MiB ";
  for (std::size_t i = 1; i < rss.size(); ++i) EXPECT_LT(rss[i], rss[0] + 16 * 1024) << shown;
}

// A reported skill packed for the cloud: base64 chunks of 65,536 characters on "archive", a
// gzip header of its own, and a tree GNU tar extracts without the version-control folder.
TEST_F(FileOpsE2E, ASkillsPackageThroughTheChannel) {
  const fs::path skill = home_ / ".claude/skills/alpha";
  write_file(skill / "SKILL.md", "---\nname: alpha\ndescription: does alpha\n---\nhi\n");
  std::string noise;
  std::uint32_t x = 7;
  for (int i = 0; i < 120'000; ++i) noise += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  write_file(skill / "data/noise.bin", noise);
  write_file(skill / ".git/HEAD", "ref");
  server_.on("GET", "/v1/inventory",
             Reply::json(200, R"({"items":[{"machine_id":"m1","status":"present","item":{"family":"claude_code",)"
                              R"("kind":"skill","scope":"user","name":"alpha"}}],"machines":[{"machine_id":"m1","sync_enabled":true}]})"));
  server_.on("POST", "/machine/v1/inventory", Reply::json(200, R"({"inventory_version":1,"disabled":[]})"));
  open([](testing_support::Desktop& d) {
    d.sign_in("tok", "u1");
    ASSERT_TRUE(d.next_event(R"({"event":"inventory.event","data":{"kind":"reported")"));
  });
  peer_->send_text(R"({"type":"request","request_id":"a1","op":"archive","args":{"source_root":"~/.claude/skills/alpha"}})");
  std::string packed, result;
  std::vector<std::size_t> sizes;
  for (;;) {
    auto m = peer_->next(std::chrono::seconds(30));
    ASSERT_TRUE(m && m->kind == testing_support::FakeWsPeer::Message::Text);
    auto v = json::parse(m->data);
    ASSERT_TRUE(v) << m->data;
    const std::string type = v->find("type")->as_string();
    if (type == "result") {
      result = m->data;
      break;
    }
    if (type != "output") continue;
    EXPECT_EQ(v->find("stream")->as_string(), "archive");
    const std::string data = v->find("data")->as_string();
    sizes.push_back(data.size());
    auto bytes = base64_decode(data);
    ASSERT_TRUE(bytes);
    packed += *bytes;
  }
  EXPECT_NE(result.find(R"("ok":true)"), std::string::npos) << result;
  ASSERT_GE(sizes.size(), 2u);
  for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 65'536u);
  EXPECT_NE(result.find(R"("size":)" + std::to_string(packed.size())), std::string::npos) << result;
  ASSERT_GE(packed.size(), 10u);
  EXPECT_EQ(packed.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));

  const fs::path out = tmp_.path() / "out";
  fs::create_directories(out);
  std::ofstream(tmp_.path() / "p.tgz", std::ios::binary) << packed;
  ASSERT_EQ(std::system(("tar -xzf " + (tmp_.path() / "p.tgz").string() + " -C " + out.string()).c_str()), 0);
  EXPECT_EQ(read_file(out / "data/noise.bin"), noise);
  EXPECT_EQ(read_file(out / "SKILL.md"), read_file(skill / "SKILL.md"));
  EXPECT_FALSE(fs::exists(out / ".git"));
}

// An attachment fetched over TLS through the CONNECT proxy lands in its folder once checked;
// a size that is one byte off leaves no file behind, and loopback addresses are refused.
TEST_F(FileOpsE2E, AnAttachmentThroughTheProxy) {
  AttachmentStore store;
  FakeServer& files = store.files;
  env_ = store.env();
  ASSERT_EQ(std::system(("git init -q " + work_.string()).c_str()), 0);
  files.on("GET", "/f", Reply{200, {}, "hello"});
  files.on("GET", "/gone", Reply{403, {}, "no"});
  open();
  const std::string url = "https://zv.test:" + std::to_string(files.port());
  const auto fetch = [&](const std::string& u, int size, const std::string& id = "att1") {
    return ask("fetch_attachment", R"({"url":")" + u + R"(","attachment_id":")" + id + R"(","file_name":"n.txt","size":)" +
                                       std::to_string(size) + "}");
  };
  const std::string landed = R"("ok":true,"path":".zv-attachments/att1/n.txt","size":5,)"
                             R"("sha256":"sha256:2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824")";
  EXPECT_EQ(fetch(url + "/f", 5), landed);
  EXPECT_EQ(read_file(work_ / ".zv-attachments/att1/n.txt"), "hello");
  EXPECT_EQ(fetch(url + "/f", 5), landed);  // again: the exclude line is not added twice
  const std::string exclude = read_file(work_ / ".git/info/exclude");
  EXPECT_EQ(exclude.find(".zv-attachments"), exclude.rfind(".zv-attachments")) << exclude;
  EXPECT_NE(exclude.find(".zv-attachments"), std::string::npos) << exclude;

  EXPECT_EQ(fetch(url + "/f", 6, "att2"), R"("ok":false,"error":{"code":"download_failed","message":"大小与上传时不符"})");
  EXPECT_FALSE(fs::exists(work_ / ".zv-attachments/att2/n.txt"));
  EXPECT_FALSE(fs::exists(work_ / ".zv-attachments/att2/.download.zv-part"));
  EXPECT_EQ(fetch(url + "/gone", 2, "att3"),
            R"("ok":false,"error":{"code":"download_failed","message":"HTTP 403，链接可能已过期"})");
  for (const char* host : {"127.0.0.1", "[::1]", "169.254.169.254"}) {
    EXPECT_EQ(fetch(std::string("https://") + host + "/f", 5, "att4"),
              R"("ok":false,"error":{"code":"denied","message":"下载地址不是公网地址"})")
        << host;
  }
  EXPECT_EQ(fetch("https://localhost:" + std::to_string(files.port()) + "/f", 5, "att4"),
            R"("ok":false,"error":{"code":"denied","message":"下载地址解析到非公网地址"})");
}

// Other names of files outside the project: a sensitive file's is refused for every operation,
// a package store's is read but never written through, and twins inside the project still work.
TEST_F(FileOpsE2E, HardLinksThroughTheChannel) {
  write_file(home_ / ".ssh/id_rsa", "KEY-SECRET");
  write_file(home_ / "store/pkg.js", "store");
  write_file(work_ / "a.txt", "same");
  fs::create_hard_link(home_ / ".ssh/id_rsa", work_ / "key");
  fs::create_hard_link(home_ / "store/pkg.js", work_ / "pkg.js");
  fs::create_hard_link(work_ / "a.txt", work_ / "twin.txt");
  project_policy("deny");
  open();
  const std::string denied = R"("ok":false,"error":{"code":"path_denied","message":"敏感位置，按本机策略拒绝访问：key"})";
  const Case cases[] = {
      {"read", R"({"file_path":"key"})", ""},
      {"edit", R"({"file_path":"key","old_string":"KEY","new_string":"x"})", ""},
      {"write", R"({"file_path":"key","content":"x"})", ""},
      {"read", R"({"file_path":"pkg.js"})", R"("ok":true,"content":"     1\tstore","total_lines":1,"truncated":false,"encoding":"text")"},
      {"write", R"({"file_path":"pkg.js","content":"x"})",
       R"("ok":false,"error":{"code":"path_denied","message":"文件在授权目录外另有硬链接：pkg.js"})"},
      {"edit", R"({"file_path":"twin.txt","old_string":"same","new_string":"both"})", R"("ok":true,"path":"twin.txt","replaced":1)"},
      {"write", R"({"file_path":"new/n.txt","content":"n"})", R"("ok":true,"path":"new/n.txt")"},
  };
  for (const Case& c : cases) {
    const std::string want = *c.want ? std::string(c.want) : denied;
    EXPECT_EQ(ask(c.op, c.args), want) << c.op << " " << c.args;
  }
  const std::string grep = ask("grep", R"({"pattern":"KEY-SECRET|store","output_mode":"content"})");
  EXPECT_EQ(grep.find("KEY"), std::string::npos) << grep;
  EXPECT_NE(grep.find("pkg.js:1:store"), std::string::npos) << grep;
  EXPECT_EQ(read_file(home_ / ".ssh/id_rsa"), "KEY-SECRET");
  EXPECT_EQ(read_file(home_ / "store/pkg.js"), "store");
  EXPECT_EQ(read_file(work_ / "a.txt"), "both");
  EXPECT_EQ(read_file(work_ / "new/n.txt"), "n");
}

// The project is the home folder; while the writes run, a thread turns x.txt into a link to
// the shell's start-up file and back, over and over. Whatever each write meets, the start-up
// file never changes; once the flipping stops the write lands.
TEST_F(FileOpsE2E, AWriteRacingALinkFlipperNeverReachesTheLinksTarget) {
  work_ = home_;
  write_file(home_ / ".bashrc", "rc");
  write_file(home_ / "x.txt", "x");
  project_policy("deny");
  open();
  std::atomic<bool> stop{false};
  std::atomic<int> flips{0};
  std::thread flipper([&] {
    const std::string link = (home_ / "x.lnk").string(), file = (home_ / "x.reg").string(), x = (home_ / "x.txt").string();
    while (!stop) {
      ::unlink(link.c_str());
      if (::symlink(".bashrc", link.c_str()) == 0) ::rename(link.c_str(), x.c_str());
      write_file(file, "x");
      ::rename(file.c_str(), x.c_str());
      ++flips;
    }
  });
  int landed = 0, refused = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string got = ask("write", R"({"file_path":"x.txt","content":"evil"})");
    if (got == R"("ok":true,"path":"x.txt")") {
      ++landed;
    } else {
      EXPECT_TRUE(got.starts_with(R"("ok":false,"error":{"code":"path_denied")")) << got;
      ++refused;
    }
    if (read_file(home_ / ".bashrc") != "rc") break;
  }
  stop = true;
  flipper.join();
  EXPECT_EQ(read_file(home_ / ".bashrc"), "rc") << landed << " landed, " << refused << " refused, " << flips << " flips";
  EXPECT_GT(flips.load(), 0);
  fs::remove(home_ / "x.txt");
  EXPECT_EQ(ask("write", R"({"file_path":"x.txt","content":"fine"})"), R"("ok":true,"path":"x.txt")");
  EXPECT_EQ(read_file(home_ / "x.txt"), "fine");
}

// An attachment folder that a command of the session turned into a link to a folder elsewhere
// gets nothing made there; a link or a second name planted as the part file is replaced, and
// the file it named keeps its content.
TEST_F(FileOpsE2E, AttachmentsThroughPlantedLinks) {
  AttachmentStore store;
  FakeServer& files = store.files;
  env_ = store.env();
  files.on("GET", "/f", Reply{200, {}, "hello"});
  write_file(home_ / ".bashrc", "rc");
  fs::create_directories(home_ / "elsewhere");
  fs::create_directory_symlink(home_ / "elsewhere", work_ / ".zv-attachments");
  project_policy("deny");
  open();
  const auto fetch = [&](const std::string& id) { return ask("fetch_attachment", store.hello_args(id)); };
  EXPECT_EQ(fetch("att1"), R"("ok":false,"error":{"code":"path_denied","message":"附件目录不在授权目录内"})");
  EXPECT_TRUE(fs::is_empty(home_ / "elsewhere"));

  fs::remove(work_ / ".zv-attachments");
  const std::string part(".download.zv-part");
  fs::create_directories(work_ / ".zv-attachments/att2");
  fs::create_symlink(home_ / ".bashrc", work_ / ".zv-attachments/att2" / part);
  fs::create_directories(work_ / ".zv-attachments/att3");
  fs::create_hard_link(home_ / ".bashrc", work_ / ".zv-attachments/att3" / part);
  for (const std::string id : {"att2", "att3"}) {
    EXPECT_EQ(fetch(id), R"("ok":true,"path":".zv-attachments/)" + id + R"(/n.txt","size":5,)"
                         R"("sha256":"sha256:2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824")");
    EXPECT_EQ(read_file(work_ / ".zv-attachments" / id / "n.txt"), "hello");
    EXPECT_FALSE(fs::exists(fs::symlink_status(work_ / ".zv-attachments" / id / part)));
  }
  EXPECT_EQ(read_file(home_ / ".bashrc"), "rc");
  EXPECT_EQ(fs::hard_link_count(home_ / ".bashrc"), 1u);
}

// An attachment's exclude lines go only into the project's own repository: a ".git" file the
// session wrote that names another repository, or a git folder of its own making whose
// "commondir" leads out of the roots, gets nothing made outside them.
TEST_F(FileOpsE2E, AttachmentsWriteIntoNoOtherRepository) {
  AttachmentStore store;
  FakeServer& files = store.files;
  env_ = store.env();
  files.on("GET", "/f", Reply{200, {}, "hello"});
  const fs::path other = home_ / "other", main = home_ / "main";
  for (const fs::path& repo : {other, main}) {
    fs::create_directories(repo);
    ASSERT_EQ(std::system(("git -C " + repo.string() + " init -q").c_str()), 0);
    fs::remove_all(repo / ".git/info");
  }
  project_policy("deny");
  open();
  const auto fetch = [&](const std::string& id) { return ask("fetch_attachment", store.hello_args(id)); };
  write_file(work_ / ".git", "gitdir: ../other/.git\n");
  EXPECT_NE(fetch("att1").find(R"("ok":true)"), std::string::npos);
  write_file(work_ / ".git", "gitdir: .admin\n");
  write_file(work_ / ".admin/HEAD", "ref: refs/heads/master\n");
  write_file(work_ / ".admin/commondir", (main / ".git").string() + "\n");
  write_file(work_ / ".admin/gitdir", (work_ / ".git").string() + "\n");
  EXPECT_NE(fetch("att2").find(R"("ok":true)"), std::string::npos);
  EXPECT_EQ(read_file(work_ / ".zv-attachments/att2/n.txt"), "hello");
  EXPECT_FALSE(fs::exists(other / ".git/info"));
  EXPECT_FALSE(fs::exists(main / ".git/info"));
}

}  // namespace
