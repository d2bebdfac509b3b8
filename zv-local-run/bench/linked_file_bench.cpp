// Reads, edits and writes of a file with a second name (as package stores make them) against
// the same operations on a plain file, in a home whose sensitive folders hold about 43,000
// entries and a project of 50,000 such files whose store lies in the project too. Medians of
// repeated operations, with the whole computer in the roots and with the project alone; the
// linked file may cost at most five times the plain one plus 20 ms. Run by hand.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "json/parse.h"
#include "local_exec/fileops/file_ops.h"
#include "local_exec/policy/sensitive.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

void put(const std::string& path, std::string_view body) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) std::perror(path.c_str());
  ::close(fd);
}

void dir(const std::string& path) { fs::create_directories(path); }

// `folders` folders of `files` files each below `base`, one level of nesting every ten.
std::size_t tree(const std::string& base, int folders, int files) {
  std::size_t entries = 0;
  for (int d = 0; d < folders; ++d) {
    const std::string at = base + "/g" + std::to_string(d / 10) + "/d" + std::to_string(d);
    dir(at);
    entries += (d % 10 == 0) + 1;
    for (int f = 0; f < files; ++f, ++entries) put(at + "/f" + std::to_string(f), "x");
  }
  return entries;
}

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  testing_support::TempDir tmp;
  const std::string home = (tmp / "home").string();
  std::size_t sensitive = 0;
  sensitive += tree(home + "/.config/google-chrome/Default", 900, 19);
  sensitive += tree(home + "/.mozilla/firefox/abcd.default", 900, 19);
  sensitive += tree(home + "/.oh-my-zsh/plugins", 350, 19);
  const std::string proj = home + "/proj";
  for (int p = 0; p < 2'500; ++p) {
    const std::string pkg = proj + "/node_modules/pkg" + std::to_string(p);
    const std::string store = proj + "/node_modules/.store/v3/" + std::to_string(p);
    dir(pkg);
    dir(store);
    for (int f = 0; f < 20; ++f) {
      const std::string name = "/f" + std::to_string(f) + ".js";
      put(store + name, "module.exports = 1;\n");
      if (::link((store + name).c_str(), (pkg + name).c_str()) != 0) std::perror("link");
    }
  }
  dir(proj + "/src");
  put(proj + "/src/plain.js", "module.exports = 1;\n");
  std::printf("sensitive entries %zu, linked files 50000\n", sensitive);

  // Folders changed less than two seconds before they are listed are listed again at the next
  // operation; a store is older than that when a session writes into it.
  std::this_thread::sleep_for(std::chrono::milliseconds(2'100));

  const local_exec::ExecLimits limits;
  struct Op {
    const char* name;
    std::string args;  // {} stands for the file
  };
  const Op ops[] = {
      {"read", R"({"file_path":"{}"})"},
      {"edit", R"({"file_path":"{}","old_string":"1","new_string":"1"})"},
      {"write", R"({"file_path":"{}","content":"module.exports = 1;\n"})"},
  };
  struct Scope {
    const char* name;
    std::vector<fs::path> folders;
  };
  // The default scope (the home folder and "/"), and "project" (the project folder alone).
  const Scope scopes[] = {{"global", {home, "/"}}, {"project", {proj}}};
  int failed = 0;
  for (const auto& scope : scopes) {
    auto roots = local_exec::Roots::create(scope.folders)->with_guard(
        local_exec::Sensitive::create(home, local_exec::SensitiveMode::Deny));
    for (const auto& op : ops) {
      double medians[2];
      const std::string files[2] = {proj + "/src/plain.js", proj + "/node_modules/pkg1234/f7.js"};
      for (int which = 0; which < 2; ++which) {
        std::string text = op.args;
        text.replace(text.find("{}"), 2, files[which]);
        const auto args = *json::parse(text);
        std::vector<double> ms;
        for (int i = 0; i < 15; ++i) {
          const auto start = std::chrono::steady_clock::now();
          auto r = exec::file_op(op.name, args, roots, proj, limits);
          ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
          if (!r) {
            std::printf("%s %s failed: %s\n", op.name, files[which].c_str(), r.error().message.c_str());
            return 1;
          }
        }
        medians[which] = median_ms(std::move(ms));
      }
      const double limit = 5 * medians[0] + 20;
      std::printf("%-7s %-5s plain %.3f ms  linked %.3f ms  (limit %.3f ms)\n", scope.name, op.name, medians[0],
                  medians[1], limit);
      failed += medians[1] > limit;
    }
  }
  return failed == 0 ? 0 : 1;
}
