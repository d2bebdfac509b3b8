// The crash points: a test's hook, or a kill of the whole process at the step the environment names.

#include "sync_engine/crash_point.h"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace sync_engine {

namespace {

std::atomic<std::function<void(std::string_view)>*> g_hook{nullptr};

const std::string& step_to_kill_at() {
  static const std::string step = [] {
    const char* v = std::getenv("TANDREL_CRASH_AT");
    return std::string(v ? v : "");
  }();
  return step;
}

}  // namespace

void set_crash_hook(std::function<void(std::string_view)>* hook) { g_hook.store(hook); }

void crash_point(std::string_view step) {
  if (auto* hook = g_hook.load()) (*hook)(step);
  if (const std::string& at = step_to_kill_at(); !at.empty() && at == step) ::raise(SIGKILL);
}

}  // namespace sync_engine
