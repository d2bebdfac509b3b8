// Lifecycle records: composition of the stop reason and the three record texts.

#include "lifecycle.h"

#include <unistd.h>

#include "chan/channel_log.h"
#include "logging/log.h"
#include "rt/runtime.h"

namespace tandrel {

// Writes the start, failure and stop records of the process, each with its pid. started() stores
// the folder that the later records use, and planned() must come before stop() for its text to be
// included. The folder and the planned text have separate mutexes. Creation goes through a shared
// pointer because the failure hook needs a weak reference to the object.
std::shared_ptr<Lifecycle> Lifecycle::create() { return std::shared_ptr<Lifecycle>(new Lifecycle()); }

Lifecycle::Lifecycle()
    : started_at_(std::chrono::steady_clock::now()), pid_(static_cast<std::uint32_t>(::getpid())) {}

void Lifecycle::install_panic_hook() {
  std::weak_ptr<Lifecycle> weak = weak_from_this();
  // The earlier hook is known only once the new one is installed, so the closure shares a slot
  // that is filled afterwards.
  auto previous = std::make_shared<rt::PanicHook>();
  *previous = rt::set_panic_hook([weak, previous](const rt::PanicInfo& info) {
    // Once this object is gone, only the earlier hook runs.
    if (auto self = weak.lock()) {
      std::string text = "pid=" + std::to_string(self->pid_) + " at=" + info.file + ":" + std::to_string(info.line);
      channel::log_event(self->log_dir(), "-", "helper_panic", text);
    }
    if (*previous) (*previous)(info);
  });
}

void Lifecycle::started(const std::filesystem::path& log_dir, std::string_view version) {
  {
    std::lock_guard lock(log_dir_mutex_);
    log_dir_ = log_dir;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_at_).count();
  std::string text = "pid=" + std::to_string(pid_) + " version=" + std::string(version) +
                     " since_launch_ms=" + std::to_string(ms);
  channel::log_event(log_dir, "-", "helper_start", text);
}

void Lifecycle::planned(std::string_view mode) {
  std::lock_guard lock(planned_mutex_);
  planned_ = "shutdown mode=" + std::string(mode);
}

// With "shutdown mode=x" planned, the reason "shutdown" gives just that text, and "signal" gives
// "shutdown mode=x then=signal". Without a plan the reason stands alone.
std::string Lifecycle::reason(const std::optional<std::string>& planned, std::string_view reason) {
  if (!planned) return std::string(reason);
  if (reason == "shutdown") return *planned;
  return *planned + " then=" + std::string(reason);
}

void Lifecycle::stop(std::string_view why) {
  // Test and set are one step, so of two threads stopping at once only one writes the record.
  if (stopped_.exchange(true)) return;
  std::string composed;
  {
    std::lock_guard lock(planned_mutex_);
    composed = reason(planned_, why);
  }
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_at_).count();
  std::string text = "pid=" + std::to_string(pid_) + " reason=" + composed + " uptime_s=" + std::to_string(secs);
  channel::log_event(log_dir(), "-", "helper_stop", text);
  logging::info("tandrel::lifecycle", "helper_stop " + text);
}

std::optional<std::filesystem::path> Lifecycle::log_dir() const {
  std::lock_guard lock(log_dir_mutex_);
  return log_dir_;
}

}  // namespace tandrel
