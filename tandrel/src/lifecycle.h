// The process lifecycle records of the daily local-exec log: start, planned and actual stop,
// and task failures ("helper_start", "helper_stop", "helper_panic").
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel {

class Lifecycle : public std::enable_shared_from_this<Lifecycle> {
 public:
  static std::shared_ptr<Lifecycle> create();

  // Chains the "helper_panic" record in front of the task failure hook installed before.
  void install_panic_hook();

  // Remembers the logs folder and writes "helper_start".
  void started(const std::filesystem::path& log_dir, std::string_view version);
  // Remembers "shutdown mode={mode}" to be folded into the stop record.
  void planned(std::string_view mode);
  // Records the stop once per process; later calls do nothing.
  void stop(std::string_view reason);

  static std::string reason(const std::optional<std::string>& planned, std::string_view reason);
  std::optional<std::filesystem::path> log_dir() const;
  std::uint32_t pid() const { return pid_; }

  // For tests: pretend the process started `ago` earlier.
  void backdate_for_test(std::chrono::milliseconds ago) { started_at_ -= ago; }

 private:
  Lifecycle();

  std::chrono::steady_clock::time_point started_at_;
  mutable std::mutex log_dir_mutex_;
  std::optional<std::filesystem::path> log_dir_;
  mutable std::mutex planned_mutex_;
  std::optional<std::string> planned_;
  std::uint32_t pid_;
  std::atomic<bool> stopped_{false};
};

}  // namespace tandrel
