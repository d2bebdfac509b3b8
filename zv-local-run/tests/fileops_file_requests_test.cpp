// The server's "list" and "read" requests: path normalisation, names that are never shown,
// sorting and the listing cap, read sizes, private keys, hard links and sensitive locations.

#include <gtest/gtest.h>

#include "json/write.h"
#include "local_exec/fileops/files.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using local_exec::FileRequest;
using testing_support::write_file;

class FileRequestsTest : public ::testing::Test {
 protected:
  FileRequestsTest() { fs::create_directories(folder_); }

  json::Value serve(const std::string& op, const std::string& path, std::optional<std::int64_t> max_bytes = {},
                    local_exec::SensitiveMode mode = local_exec::SensitiveMode::Confirm) {
    FileRequest r;
    r.request_id = "r1";
    r.op = op;
    r.project_id = "p";
    r.path = path;
    r.max_bytes = max_bytes;
    r.sensitive_paths_mode = mode;
    return files::serve(folder_, home_, r);
  }
  std::string code(const json::Value& v) {
    const auto* c = v.find("error_code");
    return c ? c->as_string() : "ok";
  }
  std::vector<std::string> names(const json::Value& v) {
    std::vector<std::string> out;
    if (const auto* l = v.find("list")) {
      for (const auto& e : l->find("entries")->as_array()) out.push_back(e.find("name")->as_string());
    }
    return out;
  }

  testing_support::TempDir tmp_;
  fs::path home_ = tmp_ / "home";
  fs::path folder_ = tmp_ / "home/proj";
};

TEST_F(FileRequestsTest, ExcludedNamesAreNeverListed) {
  for (const char* f : {".env", "id_rsa", "notes-secret.md", "Cert.PEM", "keys.keystore", ".git"}) {
    write_file(folder_ / f);
  }
  fs::create_directories(folder_ / ".git-dir/.git");
  fs::create_directories(folder_ / "secrets");
  fs::create_directories(folder_ / ".Git");
  fs::create_symlink("nowhere", folder_ / "token-cache");
  fs::remove_all(folder_ / ".git-dir");
  EXPECT_EQ(names(serve("list", "")), (std::vector<std::string>{"secrets"}));
  EXPECT_EQ(code(serve("list", "secrets")), "ok");
  write_file(folder_ / "src/.env.example");
  write_file(folder_ / "config/.ssh/known_hosts");
  EXPECT_EQ(code(serve("read", "src/.env.example")), "not_found");
  EXPECT_EQ(code(serve("read", "config/.ssh/known_hosts")), "not_found");
}

TEST_F(FileRequestsTest, PathNormalisation) {
  write_file(folder_ / "sub/f.txt");
  for (const char* p : {"", ".", "./", "/", "//"}) {
    auto v = serve("list", p);
    ASSERT_EQ(code(v), "ok") << p;
    EXPECT_EQ(v.find("list")->find("path")->as_string(), "") << p;
  }
  EXPECT_EQ(serve("list", "sub/").find("list")->find("path")->as_string(), "sub");
  EXPECT_EQ(serve("list", "sub").find("list")->find("entries")->as_array()[0].find("path")->as_string(), "sub/f.txt");
  for (const char* p : {"a//b", "a/./b", "../x", "a/..", "a\\b", "/etc/hosts", "sub/f.txt/x"}) {
    EXPECT_EQ(code(serve("list", p)), "not_found") << p;
  }
  EXPECT_EQ(code(serve("list", "sub/f.txt")), "not_dir");
  EXPECT_EQ(code(serve("read", "")), "not_found");
  EXPECT_EQ(code(serve("stat", "sub")), "not_found");
  const std::string long_name(1020, 'n');
  fs::create_directories(folder_ / "abc");
  EXPECT_EQ(code(serve("list", "abc/" + long_name)), "not_found");       // 1,024 bytes: accepted, missing
  EXPECT_EQ(code(serve("list", "abcd/" + long_name)), "not_found");      // 1,025 bytes: refused
  FileRequest r;
  r.request_id = "r9";
  r.op = "list";
  EXPECT_EQ(json::to_string(files::serve(tmp_ / "missing", home_, r)),
            R"({"request_id":"r9","ok":false,"error_code":"no_local_folder"})");
}

TEST_F(FileRequestsTest, ListingOrderCapAndEntryFields) {
  write_file(folder_ / "B", "bb");
  write_file(folder_ / "a");
  write_file(folder_ / "a.txt");
  fs::create_directories(folder_ / "z");
  fs::create_symlink("a", folder_ / "ln");
  auto v = serve("list", "");
  EXPECT_EQ(names(v), (std::vector<std::string>{"z", "B", "a", "a.txt", "ln"}));
  const auto& entries = v.find("list")->find("entries")->as_array();
  EXPECT_EQ(entries[1].find("size")->as_u64(), 2u);
  EXPECT_EQ(entries[0].find("size"), nullptr);
  EXPECT_EQ(entries[4].find("type")->as_string(), "symlink");
  EXPECT_EQ(entries[4].find("size"), nullptr);
  const std::string mtime = entries[1].find("mtime")->as_string();
  EXPECT_EQ(mtime.size(), 24u) << mtime;
  EXPECT_EQ(v.find("list")->find("truncated"), nullptr);
  for (int i = 0; i < 996; ++i) write_file(folder_ / "many" / std::to_string(i));
  for (int i = 996; i < 1000; ++i) write_file(folder_ / "many" / std::to_string(i));
  EXPECT_EQ(serve("list", "many").find("list")->find("truncated"), nullptr);
  write_file(folder_ / "many/extra");
  auto big = serve("list", "many");
  EXPECT_EQ(big.find("list")->find("entries")->as_array().size(), 1000u);
  EXPECT_EQ(big.find("list")->find("truncated")->as_bool(), true);
}

TEST_F(FileRequestsTest, ReadSizesKeysLinksAndTypes) {
  write_file(folder_ / "three.txt", "abc");
  struct Case {
    std::optional<std::int64_t> max;
    std::string want_b64;
    bool truncated;
  };
  for (const Case& c : {Case{{}, "YWJj", false}, Case{0, "YWJj", false}, Case{2, "YWI=", true}}) {
    auto v = serve("read", "three.txt", c.max);
    ASSERT_EQ(code(v), "ok");
    EXPECT_EQ(v.find("read")->find("content_base64")->as_string(), c.want_b64);
    EXPECT_EQ(v.find("read")->find("truncated")->as_bool(), c.truncated);
  }
  EXPECT_EQ(json::to_string(*serve("read", "three.txt").find("read")),
            R"({"path":"three.txt","size":3,"mime":"text/plain; charset=utf-8","content_base64":"YWJj","truncated":false})");
  write_file(folder_ / "big.bin", std::string(2'000'000, 'x'));
  auto returned = [&](std::optional<std::int64_t> m) {
    auto v = serve("read", "big.bin", m);
    const std::string& b64 = v.find("read")->find("content_base64")->as_string();
    return b64.size() / 4 * 3 - (b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0);
  };
  EXPECT_EQ(returned(1'048'575), 1'048'575u);
  EXPECT_EQ(returned(1'048'576), 1'048'576u);
  EXPECT_EQ(returned(5'000'000), 1'048'576u);
  fs::resize_file(folder_ / "big.bin", 20'971'520);
  EXPECT_EQ(code(serve("read", "big.bin")), "ok");
  fs::resize_file(folder_ / "big.bin", 20'971'521);
  EXPECT_EQ(code(serve("read", "big.bin")), "too_large");

  const std::string marker = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  write_file(folder_ / "early.txt", std::string(100, 'x') + marker);
  write_file(folder_ / "late.txt", std::string(8'200, 'x') + marker);
  EXPECT_EQ(code(serve("read", "early.txt", 10)), "not_found");
  EXPECT_EQ(code(serve("read", "late.txt")), "ok");
  write_file(folder_ / "one");
  fs::create_hard_link(folder_ / "one", folder_ / "two");
  EXPECT_EQ(code(serve("read", "one")), "not_found");
  write_file(tmp_ / "outside.txt");
  fs::create_symlink(tmp_ / "outside.txt", folder_ / "alias");
  EXPECT_EQ(code(serve("read", "alias")), "not_found");

  EXPECT_EQ(files::content_type("photo.JPG"), "image/jpeg");
  EXPECT_EQ(files::content_type("archive.tar.gz"), "application/octet-stream");
  EXPECT_EQ(files::content_type("Makefile"), "application/octet-stream");
}

TEST_F(FileRequestsTest, SensitiveLocationsNeedAllow) {
  // The project folder is the home folder itself, so its ".bashrc" is a sensitive location.
  folder_ = home_;
  write_file(home_ / ".bashrc", "x");
  write_file(home_ / "plain", "x");
  EXPECT_EQ(names(serve("list", "")), (std::vector<std::string>{"proj", "plain"}));
  EXPECT_EQ(names(serve("list", "", {}, local_exec::SensitiveMode::Allow)),
            (std::vector<std::string>{"proj", ".bashrc", "plain"}));
  EXPECT_EQ(code(serve("read", ".bashrc")), "not_found");
  EXPECT_EQ(code(serve("read", ".bashrc", {}, local_exec::SensitiveMode::Allow)), "ok");
}

TEST(FileRequestNames, ExclusionRules) {
  struct Case {
    const char* name;
    bool dir;
    bool excluded;
  };
  const Case cases[] = {
      {".GIT", true, true},        {".Config", false, true},     {"secrets", true, false},
      {".envrc", false, true},     {"prod.env", false, true},    {".pem", false, true},
      {"id_ed25519.pub", false, true}, {"MyPassword.txt", false, true}, {"readme.md", false, false},
      {"environment.txt", false, false}, {"token", true, false},  {"x.keystore", true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(files::excluded_name(c.name, c.dir), c.excluded) << c.name;
  EXPECT_TRUE(files::has_private_key_marker("..-----BEGIN PRIVATE KEY-----"));
  EXPECT_TRUE(files::has_private_key_marker("-----BEGIN RSA PRIVATE KEY-----"));
  EXPECT_FALSE(files::has_private_key_marker("-----BEGIN rsa PRIVATE KEY-----"));
  EXPECT_FALSE(files::has_private_key_marker("-----BEGIN PUBLIC KEY-----"));
}

}  // namespace
