// grep over the system's C and C++ header folders against "rg -j1" on the same tree, warm
// cache: a literal in files mode and a Unicode-class pattern in content mode. Run by hand.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "json/parse.h"
#include "local_exec/fileops/file_ops.h"
#include "local_exec/policy/sensitive.h"

namespace {

namespace fs = std::filesystem;

double seconds_of(const auto& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = argc > 1 ? argv[1] : "/usr/include";
  const char* home = std::getenv("HOME");
  auto roots = local_exec::Roots::create({root})->with_guard(
      local_exec::Sensitive::create(home ? home : "/root", local_exec::SensitiveMode::Confirm));
  local_exec::ExecLimits limits;
  limits.capture_chars = 1ull << 40;  // caps raised: every match is kept
  limits.file_cap_bytes = 1ull << 40;
  struct Case {
    const char* name;
    const char* args;
    std::string rg;
    double ratio;
  };
  const Case cases[] = {
      {"literal, files mode", R"({"pattern":"memcpy"})", "rg -j1 -l memcpy", 1.0},
      {"Unicode class, content mode", R"({"pattern":"\\w+_alloc\\b","output_mode":"content"})",
       "rg -j1 -n '\\w+_alloc\\b'", 2.0},
  };
  int failed = 0;
  for (const auto& c : cases) {
    const auto args = *json::parse(c.args);
    std::size_t bytes = 0;
    exec::file_op("grep", args, roots, root, limits);  // warm the cache
    const double ours = seconds_of([&] {
      auto r = exec::file_op("grep", args, roots, root, limits);
      bytes = r ? r->find("text")->as_string().size() : 0;
    });
    const std::string cmd = c.rg + " " + root.string() + " > /dev/null";
    (void)std::system(cmd.c_str());
    const double theirs = seconds_of([&] { (void)std::system(cmd.c_str()); });
    const double ratio = ours / theirs;
    std::printf("%-28s ours %.3f s (%zu bytes)  rg -j1 %.3f s  ratio %.2f (limit %.1f)\n", c.name, ours, bytes, theirs,
                ratio, c.ratio);
    failed += ratio > c.ratio;
  }
  return failed ? 1 : 0;
}
