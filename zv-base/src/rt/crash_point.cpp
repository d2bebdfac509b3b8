// The crash points: a test's hook, or a kill of the whole process at the step the environment names.

#include "rt/crash_point.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace rt {

namespace {

// Holds a bare pointer and owns nothing: the function must stay alive while any thread may reach a
// crash point. Null means no hook.
std::atomic<std::function<void(std::string_view)>*> g_hook{nullptr};

std::string env_of(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Read from the environment once, at the first crash point reached; later changes to the variable
// have no effect.
const std::string& step_to_kill_at() {
  static const std::string step = env_of("TANDREL_CRASH_AT");
  return step;
}

const std::string& pause_setting() {
  static const std::string pause = env_of("TANDREL_CRASH_PAUSE");
  return pause;
}

// With the setting "move=/tmp/a=b", step "move" matches and the file is "/tmp/a=b", since only the
// first '=' splits.
void pause_at(std::string_view step) {
  const std::string& setting = pause_setting();
  const std::size_t eq = setting.find('=');
  if (eq == std::string::npos || std::string_view(setting).substr(0, eq) != step) return;
  const std::string file = setting.substr(eq + 1);
  // O_NONBLOCK keeps a FIFO without a reader from hanging the open; it fails instead and the step
  // goes on unpaused.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return;
  ::close(fd);
  struct ::stat st{};
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (::stat(file.c_str(), &st) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

void set_crash_hook(std::function<void(std::string_view)>* hook) { g_hook.store(hook); }

// The pause comes before the kill, so a step named in both settings waits first and dies once
// released.
void crash_point(std::string_view step) {
  if (auto* hook = g_hook.load()) (*hook)(step);
  if (!pause_setting().empty()) pause_at(step);
  if (const std::string& at = step_to_kill_at(); !at.empty() && at == step) ::raise(SIGKILL);
}

}  // namespace rt
