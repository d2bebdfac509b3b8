// Transcript folders in a temporary HOME and the helper binary pointed at them, for the session
// import tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "helper_process.h"
#include "json/parse.h"
#include "json/write.h"
#include "temp_dir.h"

namespace import_test {

namespace fs = std::filesystem;

class Fixture : public testing::Test {
 protected:
  testing_support::TempDir tmp;
  fs::path home = tmp / "home";
  fs::path claude = tmp / "claude";
  fs::path codex = tmp / "codex";
  fs::path out = tmp / "out";

  // The helper with both roots moved into the temporary folder, unless `env` says otherwise.
  testing_support::HelperProcess start(std::map<std::string, std::string> env = {},
                                       std::vector<std::string> unset = {}) {
    std::map<std::string, std::string> e = {{"HOME", home.string()},
                                            {"QUOVANTA_CLOUD_CLAUDE_PROJECTS_DIR", claude.string()},
                                            {"QUOVANTA_CLOUD_CODEX_SESSIONS_DIR", codex.string()}};
    for (auto& [k, v] : env) e[k] = v;
    for (const auto& u : unset) e.erase(u);
    unset.push_back("TANDREL_LOG");
    unset.push_back("CODEX_HOME");
    return testing_support::HelperProcess({TANDREL_BINARY, std::move(e), std::move(unset)});
  }

  // One request and its reply's "result" or "error" value.
  json::Value call(testing_support::HelperProcess& h, const std::string& method,
                   const std::string& params = "{}") {
    h.send_line(R"({"id":1,"method":")" + method + R"(","params":)" + params + "}");
    auto line = h.read_line(std::chrono::seconds(60));
    EXPECT_TRUE(line.has_value());
    if (!line) return {};
    auto v = json::parse(*line);
    EXPECT_TRUE(v.has_value()) << *line;
    if (!v) return {};
    if (const json::Value* r = v->find("result")) return *r;
    return *v->find("error");
  }
  json::Value call(const std::string& method, const std::string& params = "{}") {
    auto h = start();
    return call(h, method, params);
  }

  static void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static void set_mtime(const fs::path& p, std::int64_t secs) {
    timespec t[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
  }
  // Extends a file with a hole to exactly `size` bytes.
  static void grow_sparse(const fs::path& p, std::uintmax_t size) {
    if (!fs::exists(p)) write_file(p, "");
    fs::resize_file(p, size);
  }
  static std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The digest as an independent tool computes it.
  static std::string sha256sum(const fs::path& p) {
    FILE* f = ::popen(("sha256sum '" + p.string() + "'").c_str(), "r");
    char buf[65] = {};
    EXPECT_EQ(std::fread(buf, 1, 64, f), 64u);
    ::pclose(f);
    return buf;
  }
  static std::string text(const json::Value& v) { return json::to_string(v); }
  static std::string str(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m && m->is_string() ? m->as_string() : "<" + std::string(key) + " missing>";
  }
  static std::size_t entries(const fs::path& dir) {
    if (!fs::exists(dir)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
};

inline std::string user_line(const std::string& text, const std::string& ts = "2025-01-02T03:04:05Z") {
  std::string quoted;
  json::write_string(text, quoted);
  return R"({"type":"user","timestamp":")" + ts + R"(","cwd":"/w","message":{"content":)" + quoted + "}}\n";
}

// A token shape the built-in patterns mask.
inline const std::string kToken = "ghp_" + std::string(24, 'Q');

}  // namespace import_test
