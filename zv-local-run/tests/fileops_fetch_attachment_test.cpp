// Attachment downloads: argument and file-name rules, the attachment folder, the streamed
// download through a CONNECT proxy to a TLS server, exact sizes, HTTP failures, addresses that
// are not public, and the git exclude lines.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "fake_proxy.h"
#include "fake_server.h"
#include "json/parse.h"
#include "local_exec/fileops/fetch_attachment.h"
#include "net/proxy_route.h"
#include "rt/runtime.h"
#include "temp_dir.h"
#include "test_pki.h"

namespace {

namespace fs = std::filesystem;
using local_exec::OpError;
using testing_support::FakeServer;
using testing_support::Reply;

// Flattens either outcome into one string, so a single table column can hold both: "ok " plus the
// attachment id, or the error code, a space and the message. The result of json::parse is
// dereferenced unchecked, so each row must be well-formed JSON.
std::string parse_error(const std::string& args) {
  auto r = fetch_attachment::parse(*json::parse(args));
  return r ? "ok " + r->attachment_id : r.error().code + " " + r.error().message;
}

TEST(FetchAttachmentArgs, Rules) {
  // The tail of an otherwise valid object, without braces, so the first rows differ only in the
  // url put in front of it.
  const std::string base = R"("attachment_id":"a1","file_name":"f.txt","size":3)";
  struct Case {
    std::string args;
    std::string want;
  };
  // The id keeps its acceptable characters instead of failing on the others: "a/b../c" becomes
  // "abc", "./..//" has nothing left and is refused, and 100 characters are cut to 64. A size that
  // is fractional, negative or a string is reported like a missing one. The limit is inclusive: 25
  // * 1024 * 1024 = 26214400 passes and one byte more is too_large.
  const Case cases[] = {
      {R"({"url":"https://x/y",)" + base + "}", "ok a1"},
      {R"({"url":"HTTPS://x/y",)" + base + "}", "protocol 下载地址必须是 https"},
      {R"({"url":"http://x/y",)" + base + "}", "protocol 下载地址必须是 https"},
      {R"({"url":"",)" + base + "}", "protocol 缺少 url"},
      {R"({"url":"https://x","attachment_id":"a/b../c","file_name":"f","size":1})", "ok abc"},
      {R"({"url":"https://x","attachment_id":"./..//","file_name":"f","size":1})", "protocol attachment_id 不合法"},
      {R"({"url":"https://x","attachment_id":")" + std::string(100, 'q') + R"(","file_name":"f","size":1})",
       "ok " + std::string(64, 'q')},
      {R"({"url":"https://x","attachment_id":"a","file_name":"f","size":1.5})", "protocol 缺少 size"},
      {R"({"url":"https://x","attachment_id":"a","file_name":"f","size":-1})", "protocol 缺少 size"},
      {R"({"url":"https://x","attachment_id":"a","file_name":"f","size":"3"})", "protocol 缺少 size"},
      {R"({"url":"https://x","attachment_id":"a","file_name":"f","size":26214400})", "ok a"},
      {R"({"url":"https://x","attachment_id":"a","file_name":"f","size":26214401})", "too_large 文件超过 25 MiB"},
      {R"({"url":"https://x","attachment_id":"a","size":1})", "protocol 缺少 file_name"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.args), c.want) << c.args;

  struct Name {
    std::string in, out;
  };
  // Both slash kinds separate folders and only the last component counts; leading dots, tabs and
  // blanks go, and a name with nothing left becomes "file". Names are held to 255 bytes. A short
  // extension survives the cut, 251 + 4 for ".pdf", while one of 40 with its dot is given up and
  // the result is simply the first 255 bytes.
  const Name names[] = {
      {"../../etc/passwd", "passwd"}, {"C:\\Users\\a.txt", "a.txt"}, {"..hidden", "hidden"}, {"...", "file"},
      {"\tx.txt", "x.txt"},           {"   ", "file"},                {"dir/", "file"},
      {std::string(300, 'a') + ".pdf", std::string(251, 'a') + ".pdf"},
      {std::string(300, 'a') + "." + std::string(39, 'e'), std::string(255, 'a')},
  };
  for (const auto& n : names) EXPECT_EQ(fetch_attachment::sanitize_file_name(n.in), n.out) << n.in;
}

TEST(FetchAttachmentFolder, LinksAndDirectoriesAreRefused) {
  testing_support::TempDir tmp;
  fs::create_directories(tmp / "work");
  fs::create_directories(tmp / "elsewhere");
  // Only "work" is a root, which makes "elsewhere" and "other" outside locations although they are
  // its siblings.
  auto roots = *local_exec::Roots::create({tmp / "work"});
  auto ok = fetch_attachment::prepare_dir(tmp / "work", roots, "id1", "a.txt");
  ASSERT_TRUE(ok);
  // The returned path is built on the resolved working folder, so the expectation is resolved as
  // well; otherwise a temporary folder reached through a link would make the two differ.
  EXPECT_EQ(ok->second, fs::canonical(tmp / "work") / ".zv-attachments/id1/a.txt");
  // The pair holds the attachment's folder first and the destination file second. A directory now
  // occupies the destination name, where a regular file would have to go.
  fs::create_directories(ok->first / "dir.txt");
  EXPECT_EQ(fetch_attachment::prepare_dir(tmp / "work", roots, "id1", "dir.txt").error(),
            (OpError{"path_denied", "目标已存在且不是普通文件"}));
  // The real folder has to go first, because creating a link under an existing name fails.
  fs::remove_all(tmp / "work/.zv-attachments");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "work/.zv-attachments");
  EXPECT_EQ(fetch_attachment::prepare_dir(tmp / "work", roots, "id2", "a.txt").error(),
            (OpError{"path_denied", "附件目录不在授权目录内"}));
  // The refusal alone is not enough: an "id2" folder made through the link before the check would
  // show up here.
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
  fs::remove(tmp / "work/.zv-attachments");
  fs::create_directories(tmp / "work/.zv-attachments");
  // The same trick one level deeper: .zv-attachments is now a real folder and only the id folder
  // is a link.
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "work/.zv-attachments/id3");
  EXPECT_EQ(fetch_attachment::prepare_dir(tmp / "work", roots, "id3", "a.txt").error(),
            (OpError{"path_denied", "附件目录不在授权目录内"}));
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
  // A working folder outside the roots gets nothing made in it.
  fs::create_directories(tmp / "other");
  EXPECT_EQ(fetch_attachment::prepare_dir(tmp / "other", roots, "id4", "a.txt").error(),
            (OpError{"path_denied", "附件目录不在授权目录内"}));
  EXPECT_TRUE(fs::is_empty(tmp / "other"));
}

// What a command of the session planted under the part file's name (a link, a second name of
// another file) is unlinked, never written through; a folder turned into a link since it was
// prepared takes neither the part nor the attachment.
TEST(FetchAttachmentFolder, ThePartFileIsAlwaysANewFileOfItsOwn) {
  testing_support::TempDir tmp;
  const fs::path victim = tmp / "victim";
  testing_support::write_file(victim, "precious");
  auto roots = *local_exec::Roots::create({tmp.path()});
  auto prepared = fetch_attachment::prepare_dir(tmp.path(), roots, "id1", "a.txt");
  ASSERT_TRUE(prepared);
  const auto [folder, dest] = *prepared;
  const fs::path part = folder / std::string(fetch_attachment::kPartName);
  // Opening and truncating an existing name would reach the victim through either kind of link, so
  // both are tried.
  for (const bool hard : {false, true}) {
    if (hard) {
      fs::create_hard_link(victim, part);
    } else {
      fs::create_symlink(victim, part);
    }
    auto fd = fetch_attachment::create_part(part);
    ASSERT_TRUE(fd) << fd.error();
    ASSERT_EQ(::write(fd->get(), "new", 3), 3);
    EXPECT_EQ(testing_support::read_file(victim), "precious") << hard;
    EXPECT_EQ(testing_support::read_file(part), "new");
    // In the hard-link pass the count was 2 after planting; being back at 1 shows that the planted
    // name was unlinked and the part is a separate file.
    EXPECT_EQ(fs::hard_link_count(victim), 1u);
    // Frees the name so that the next pass can plant its own link there.
    fs::remove(part);
  }
  testing_support::write_file(part, "part");
  // The optional carries the error, so nullopt means the move succeeded.
  EXPECT_EQ(fetch_attachment::move_into_place(part, dest), std::nullopt);
  EXPECT_EQ(testing_support::read_file(dest), "part");

  fs::create_directories(tmp / "elsewhere");
  // The planted file bears the part's name, so a move or removal that followed the link would find
  // something to act on.
  testing_support::write_file(tmp / "elsewhere" / std::string(fetch_attachment::kPartName), "planted");
  fs::rename(folder, tmp / "moved");
  // From here the unchanged strings in part and dest resolve into "elsewhere", as if the folder
  // had been swapped between preparing it and using it.
  fs::create_directory_symlink(tmp / "elsewhere", folder);
  EXPECT_FALSE(fetch_attachment::create_part(part));
  EXPECT_NE(fetch_attachment::move_into_place(part, dest), std::nullopt);
  // Nothing returned is examined here; the planted file still being in place is the evidence that
  // the removal did not go through the link.
  fetch_attachment::remove_part(part);
  EXPECT_EQ(testing_support::read_file(tmp / "elsewhere" / std::string(fetch_attachment::kPartName)), "planted");
  EXPECT_FALSE(fs::exists(tmp / "elsewhere/a.txt"));
}

// Fixture for downloads from a local TLS server, either through a local CONNECT proxy or directly.
// Members initialise in declaration order, and the constructor body runs after all of them, so the
// server's port is already known when the proxy is set up.
class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() : rt_(2, 1) {
    testing_support::TestPki::shared().trust_in_this_process();
    rt_.start();
    testing_support::FakeConnectProxy::Options po;
    // Tunnels end at the local server although the URLs name zv.test, so that name never has to
    // resolve.
    po.tunnel_to = testing_support::Endpoint{"127.0.0.1", server_.port()};
    proxy_.emplace(po);
    const std::string proxy_url = proxy_->url();
    // The lookup function stands in for the environment and answers only HTTPS_PROXY, which keeps
    // proxy settings of the machine running the tests out of the result. The URL is captured by
    // value, so the lambda does not depend on a local of this constructor.
    proxies_ = std::make_shared<proxy::Resolver>(proxy::Resolver::from_vars(
        [proxy_url](std::string_view name) -> std::optional<std::string> {
          if (name == "HTTPS_PROXY") return proxy_url;
          return std::nullopt;
        },
        false));
    // With no variable set there is no proxy, so the download has to resolve the host itself.
    direct_ = std::make_shared<proxy::Resolver>(
        proxy::Resolver::from_vars([](std::string_view) -> std::optional<std::string> { return std::nullopt; }, false));
  }

  std::expected<std::string, OpError> download(const std::string& url, std::uint64_t size,
                                               std::shared_ptr<const proxy::Resolver> via) {
    fetch_attachment::AttachmentArgs args{url, "id", "blob.bin", size};
    return rt::block_on(fetch_attachment::download_with(args, part_, std::move(via)));
  }
  // The host must be one the server's certificate covers, since the name is checked even through
  // the tunnel.
  std::string via_proxy_url(const std::string& path) const {
    return "https://zv.test:" + std::to_string(server_.port()) + path;
  }

  rt::Runtime rt_;
  testing_support::TempDir tmp_;
  FakeServer server_{testing_support::TestPki::shared().loopback()};
  std::optional<testing_support::FakeConnectProxy> proxy_;
  std::shared_ptr<const proxy::Resolver> proxies_, direct_;
  // Uses tmp_ in its initialiser and so has to be declared after it.
  fs::path part_ = tmp_ / ".download.zv-part";
};

TEST_F(DownloadTest, ThroughTheProxyExactSizesOnly) {
  // A TLS record carries at most 16384 bytes, so 200,000 bytes need at least 13 records and the
  // body cannot arrive in one piece.
  const std::string body(200'000, 'z');
  server_.on("GET", "/blob", Reply{200, {}, body});
  auto ok = download(via_proxy_url("/blob"), body.size(), proxies_);
  ASSERT_TRUE(ok) << ok.error().message;
  // The string returned on success is not the body: it is 64 characters long, while the body
  // itself goes to the part file.
  EXPECT_EQ(ok->size(), 64u);
  EXPECT_EQ(testing_support::read_file(part_), body);
  EXPECT_FALSE(proxy_->heads().empty());
  EXPECT_EQ(proxy_->heads()[0].substr(0, 8), "CONNECT ");

  // The body is one byte longer than announced here and one byte shorter in the next call; both
  // give the same error.
  EXPECT_EQ(download(via_proxy_url("/blob"), body.size() - 1, proxies_).error(),
            (OpError{"download_failed", "大小与上传时不符"}));
  EXPECT_EQ(download(via_proxy_url("/blob"), body.size() + 1, proxies_).error(),
            (OpError{"download_failed", "大小与上传时不符"}));
  // The body "no" is two bytes, matching the size asked for below, so only the status can make
  // that download fail. The redirect is reported as a failure and not followed; the hint about an
  // expired link comes with 403 but not with 302.
  server_.on("GET", "/gone", Reply{403, {}, "no"});
  server_.on("GET", "/moved", Reply{302, {{"Location", "https://elsewhere/"}}, ""});
  EXPECT_EQ(download(via_proxy_url("/gone"), 2, proxies_).error(),
            (OpError{"download_failed", "HTTP 403，链接可能已过期"}));
  EXPECT_EQ(download(via_proxy_url("/moved"), 2, proxies_).error(), (OpError{"download_failed", "HTTP 302"}));
}

TEST_F(DownloadTest, AddressesThatAreNotPublic) {
  const OpError literal{"denied", "下载地址不是公网地址"};
  // These go through the proxy resolver on purpose: an address written in the URL is refused even
  // when a proxy would make the connection. The hosts cover loopback in IPv4 and IPv6, link-local
  // and private ranges.
  for (const char* host : {"127.0.0.1", "[::1]", "169.254.169.254", "10.1.2.3"}) {
    EXPECT_EQ(download(std::string("https://") + host + "/x", 1, proxies_).error(), literal) << host;
  }
  // A name gets a different message from a literal, as it is refused only after resolving. The
  // port is one the server really listens on, so a refused connection cannot be mistaken for the
  // check.
  EXPECT_EQ(download("https://localhost:" + std::to_string(server_.port()) + "/x", 1, direct_).error(),
            (OpError{"denied", "下载地址解析到非公网地址"}));
  // The .invalid domain is reserved and never resolves.
  EXPECT_EQ(download("https://no-such-host.invalid/x", 1, direct_).error(), (OpError{"denied", "解析下载地址失败"}));
  EXPECT_EQ(download("https://", 1, direct_).error(), (OpError{"protocol", "下载地址不合法"}));
}

// A server whose certificate names another host, or comes from a CA nobody trusts, is no
// download, even through a proxy that tunnels to it.
TEST_F(DownloadTest, CertificatesAndHostNamesAreChecked) {
  const auto& pki = testing_support::TestPki::shared();
  for (const auto* cert : {&pki.wrong_name(), &pki.untrusted()}) {
    // Each certificate needs its own server and its own tunnel, because the fixture's proxy leads
    // to the server with the good certificate.
    FakeServer bad{*cert};
    // Two bytes, the size requested below, so that nothing but the certificate stands in the way
    // of success.
    bad.on("GET", "/blob", Reply{200, {}, "zz"});
    testing_support::FakeConnectProxy::Options po;
    po.tunnel_to = testing_support::Endpoint{"127.0.0.1", bad.port()};
    testing_support::FakeConnectProxy tunnel(po);
    const std::string proxy_url = tunnel.url();
    auto via = std::make_shared<proxy::Resolver>(proxy::Resolver::from_vars(
        [proxy_url](std::string_view name) -> std::optional<std::string> {
          if (name == "HTTPS_PROXY") return proxy_url;
          return std::nullopt;
        },
        false));
    auto r = download("https://zv.test:" + std::to_string(bad.port()) + "/blob", 2, via);
    // Has to stop the test on an unexpected success, since error() may not be called on a result
    // that holds a value.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "download_failed");
    // The connection is given up during the handshake, before the request with its path is sent.
    EXPECT_TRUE(bad.requests().empty());
  }
}

TEST(FetchAttachmentExclude, AppendsOnceInARepository) {
  testing_support::TempDir tmp;
  auto roots = *local_exec::Roots::create({tmp.path()});
  fs::create_directories(tmp / "repo");
  fs::create_directories(tmp / "plain");
  ASSERT_EQ(std::system(("git init -q " + (tmp / "repo").string()).c_str()), 0);
  const fs::path exclude = tmp / "repo/.git/info/exclude";
  // Deliberately has no final newline: the helper must add one first, or its text would run on
  // from "*.tmp" and spoil that pattern. The second call must then find its own line and add
  // nothing.
  testing_support::write_file(exclude, "*.tmp");
  fetch_attachment::exclude_from_git(tmp / "repo", roots);
  fetch_attachment::exclude_from_git(tmp / "repo", roots);
  EXPECT_EQ(testing_support::read_file(exclude), "*.tmp\n# zorvick消息附件（helper 自动添加）\n.zv-attachments/\n");
  // A leading slash and surrounding blanks still count as the same entry, and the file stays byte
  // for byte as it was.
  testing_support::write_file(exclude, "  /.zv-attachments/  \n");
  fetch_attachment::exclude_from_git(tmp / "repo", roots);
  EXPECT_EQ(testing_support::read_file(exclude), "  /.zv-attachments/  \n");
  fetch_attachment::exclude_from_git(tmp / "plain", roots);
  EXPECT_FALSE(fs::exists(tmp / "plain/.git"));
}

// Only the project's own repository inside the roots gets the lines: a ".git" file the session
// wrote that names another repository, and a work tree whose shared git folder lies outside
// the roots, leave every folder outside the roots as it was, with nothing made there.
TEST(FetchAttachmentExclude, CreatesNothingOutsideTheRoots) {
  testing_support::TempDir tmp;
  const fs::path project = tmp / "project", other = tmp / "other", main = tmp / "main";
  fs::create_directories(project);
  auto roots = *local_exec::Roots::create({project});
  // Passes an identity on the command line so that commits work on a machine without git
  // configuration. A failing ASSERT returns from this lambda only, not from the test.
  const auto git = [](const fs::path& dir, const std::string& args) {
    ASSERT_EQ(std::system(("git -C " + dir.string() + " -c user.name=t -c user.email=t@t " + args + " >/dev/null 2>&1")
                              .c_str()),
              0)
        << args;
  };
  for (const fs::path& repo : {other, main}) {
    fs::create_directories(repo);
    git(repo, "init -q");
    // A work tree on a new branch needs a commit to start from.
    git(repo, "commit -q --allow-empty -m one");
    // git init normally creates this folder; with it gone, its reappearance would show that the
    // helper made something there.
    fs::remove_all(repo / ".git/info");
  }
  git(main, "worktree add -q -b wt " + (project / "wt").string());
  fs::create_directories(project / "pointer");
  // Git resolves a relative gitdir from the folder holding the ".git" file, so project/pointer
  // plus ../../other/.git gives the repository next to the project.
  testing_support::write_file(project / "pointer/.git", "gitdir: ../../other/.git\n");
  fs::create_directories(project / "relative");
  // Names the same per-work-tree folder as "wt" does, but from a hand-written file. The exclude
  // file belongs to the shared folder, main/.git, which is outside the roots.
  testing_support::write_file(project / "relative/.git", "gitdir: " + (main / ".git/worktrees/wt").string() + "\n");
  for (const char* dir : {"pointer", "wt", "relative"}) fetch_attachment::exclude_from_git(project / dir, roots);
  EXPECT_FALSE(fs::exists(other / ".git/info"));
  EXPECT_FALSE(fs::exists(main / ".git/info"));
  // The project's own repository still gets them.
  git(project, "init -q");
  fetch_attachment::exclude_from_git(project, roots);
  // The pattern is 16 characters and its newline makes 17. As find returns the first match, a
  // position of size - 17 proves both that the pattern ends the file and that it occurs once.
  EXPECT_EQ(testing_support::read_file(project / ".git/info/exclude").find(".zv-attachments/"),
            testing_support::read_file(project / ".git/info/exclude").size() - 17);
}

// A repository whose exclude file a session turned into a link or a second name of a shell
// start-up file, or whose ".git" names a sensitive repository, gets no lines there.
TEST(FetchAttachmentExclude, NeverWritesIntoASensitiveLocation) {
  testing_support::TempDir tmp;
  const fs::path home = tmp / "home";
  testing_support::write_file(home / ".bashrc", "rc");
  // The whole temporary folder is a root, so containment refuses nothing below; only the guard on
  // sensitive locations can.
  auto roots = local_exec::Roots::create({tmp.path()})->with_guard(
      local_exec::Sensitive::create(home, local_exec::SensitiveMode::Deny));
  const auto git_init = [](const fs::path& dir) {
    fs::create_directories(dir);
    ASSERT_EQ(std::system(("git init -q " + dir.string()).c_str()), 0);
  };
  git_init(home / "soft");
  // git init may have put a file here, and a link cannot be created over an existing name.
  fs::remove(home / "soft/.git/info/exclude");
  fs::create_symlink(home / ".bashrc", home / "soft/.git/info/exclude");
  git_init(home / "hard");
  fs::remove(home / "hard/.git/info/exclude");
  // Unlike the symlink, a hard link has no target to follow, so resolving the path does not reveal
  // .bashrc.
  fs::create_hard_link(home / ".bashrc", home / "hard/.git/info/exclude");
  git_init(home / ".password-store");
  testing_support::write_file(home / ".password-store/.git/info/exclude", "");
  fs::create_directories(home / "pointer");
  // The repository named here lies inside the roots, so it is its sensitive location that must
  // stop the write.
  testing_support::write_file(home / "pointer/.git", "gitdir: " + (home / ".password-store/.git").string() + "\n");
  for (const char* dir : {"soft", "hard", "pointer"}) fetch_attachment::exclude_from_git(home / dir, roots);
  EXPECT_EQ(testing_support::read_file(home / ".bashrc"), "rc");
  EXPECT_EQ(testing_support::read_file(home / ".password-store/.git/info/exclude"), "");
}

}  // namespace
