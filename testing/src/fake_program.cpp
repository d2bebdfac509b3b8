// Writing stand-in programs and looking at processes.

#include "fake_program.h"

#include <sys/time.h>

#include <fstream>
#include <stdexcept>
#include <sstream>

namespace testing_support {

namespace fs = std::filesystem;

// Writes small shell scripts that stand in for real programs and looks at the processes they
// start. A script can leave a pid in a file for read_pid; a missing file gives 0, which
// process_running answers with false, so the two calls chain without a check between them.
fs::path write_program(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::create_directories(dir);
  fs::path p = dir / name;
  {
    std::ofstream out(p, std::ios::trunc);
    out << "#!/bin/sh\n" << body << "\n";
  }
  fs::permissions(p, fs::perms(0755));
  return p;
}

bool process_running(pid_t pid) {
  if (pid <= 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  // The command name stands in parentheses and may itself hold spaces or ")", so the last one is
  // sought. In "42 (sh) Z 1" it is at 6, and the state letter at 8.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

pid_t read_pid(const fs::path& file) {
  std::ifstream in(file);
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

std::function<std::optional<std::string>(std::string_view)> env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

void set_age(const fs::path& path, std::chrono::hours age) {
  auto then = std::chrono::system_clock::now() - age;
  auto s = std::chrono::duration_cast<std::chrono::seconds>(then.time_since_epoch()).count();
  struct timeval tv[2] = {{s, 0}, {s, 0}};
  // lutimes, unlike utimes, changes a symbolic link itself.
  if (::lutimes(path.c_str(), tv) != 0) throw std::runtime_error("lutimes failed: " + path.string());
}

}  // namespace testing_support
