// The resident memory of a process as /proc shows it, for the tests that bound what the helper
// keeps while a session floods it.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace testing_support {

// A sanitizer's shadow memory and allocator swell every resident size, whatever the program's
// own heap does: a bound on the helper's memory says nothing under one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// The line `key` of /proc/PID/status in KiB ("VmRSS:" now, "VmHWM:" the peak since the last
// reset); -1 once the process is gone.
long status_kib(pid_t pid, std::string_view key);
inline long resident_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }
inline long peak_kib(pid_t pid) { return status_kib(pid, "VmHWM:"); }
// Starts the peak afresh from the present size.
void reset_peak(pid_t pid);

}  // namespace testing_support
