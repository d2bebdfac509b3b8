// The numeric limits of a session's executor, copied into every operation it runs.
#pragma once

#include <chrono>
#include <cstdint>

namespace local_exec {

struct ExecLimits {
  std::uint64_t capture_chars = 30'000;
  std::uint64_t chunk_bytes = 65'536;
  std::uint64_t stream_cap_bytes = 4'194'304;
  std::uint64_t list_cap = 500;
  std::uint64_t file_cap_bytes = 20'971'520;
  std::uint64_t bg_buffer_bytes = 1'000'000;
  // The text all of a session's jobs hold together, running and finished.
  std::uint64_t bg_total_bytes = 16u << 20;
  // What the session's read-only commands may keep in their temporary folder, all together.
  std::uint64_t temp_bytes = 512u << 20;
  std::chrono::milliseconds default_timeout{120'000};
  std::chrono::milliseconds min_timeout{120'000};
  std::chrono::milliseconds max_timeout{600'000};
  std::chrono::milliseconds op_timeout{30'000};
  std::chrono::milliseconds kill_grace{3'000};
  std::uint64_t drain_bytes = 268'435'456;
  std::chrono::milliseconds drain_time{7'200'000};
};

}  // namespace local_exec
