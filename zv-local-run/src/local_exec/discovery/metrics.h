// Counters, mode and the log line of session-change discovery, and the clock pair that
// notices that the computer slept.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "rt/clock.h"

namespace discovery {

enum class Mode : std::uint8_t { Unset, LongPoll, Feed };

class Metrics {
 public:
  explicit Metrics(std::optional<std::filesystem::path> log_dir) : log_dir_(std::move(log_dir)) {}

  std::atomic<std::uint64_t> notify_gap{0};
  std::atomic<std::uint64_t> notify_miss{0};
  std::atomic<std::uint64_t> notify_legacy_dup{0};
  std::atomic<std::int64_t> cursor{-1};

  // "mode={} {} cursor={} notify_gap={} notify_miss={} notify_legacy_dup={}" to the log and
  // the exec channel's daily file.
  void log(bool longpoll, std::string_view text);
  Mode mode() const;
  // Logs "switch from={} why={}" when the mode changes (the first choice always).
  void set_mode(bool longpoll, std::string_view why);

 private:
  std::optional<std::filesystem::path> log_dir_;
  mutable std::mutex mode_m_;
  Mode mode_ = Mode::Unset;
};

// A monotonic and a wall reading taken together: the monotonic clock stands still while the
// computer sleeps, the wall clock does not.
class WakeClock {
 public:
  explicit WakeClock(const rt::Clock& clock) : clock_(clock), mono_(clock.mono_ms()), wall_(clock.now_ms()) {}
  // True when the wall clock moved more than `tolerance` beyond the monotonic one since the
  // last call (or the construction).
  bool jumped(std::chrono::milliseconds tolerance);

 private:
  const rt::Clock& clock_;
  std::int64_t mono_;
  std::int64_t wall_;
};

}  // namespace discovery
