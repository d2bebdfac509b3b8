// Returns the free pages of every malloc arena to the system once the heap has grown enough to
// be worth it, one trim at a time and never while threads end.

#include "rt/heap.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <shared_mutex>

namespace rt {

namespace {

// A trim holds each arena's lock while it walks that arena's free chunks, the event loop's arena
// among them, and the loop's next allocation waits for it: after a large folder's run the walk
// takes tens of milliseconds. Below this growth of the resident set since the last trim, what a
// trim could give back is not worth that.
constexpr std::uint64_t kWorthTrimming = std::uint64_t(8) << 20;

std::shared_mutex& ending() {
  static std::shared_mutex m;
  return m;
}

// The resident set in bytes; 0 when /proc cannot tell.
std::uint64_t resident_bytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[128];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return 0;
  const char* begin = buf;
  const char* end = buf + n;
  const char* p = std::find(begin, end, ' ');  // the second field counts resident pages
  std::uint64_t pages = 0;
  if (p == end || std::from_chars(p + 1, end, pages).ec != std::errc()) return 0;
  return pages * std::uint64_t(::sysconf(_SC_PAGESIZE));
}

// The resident set after the last trim (at the start before the first), lowered whenever it is
// seen smaller, so that growth is counted from the lowest point since.
std::atomic<std::uint64_t> low_mark{resident_bytes()};
std::atomic<bool> trimming{false};
std::atomic<bool> asked_again{false};

// True, and the mark lowered if need be, when the heap has grown past the mark by enough.
bool grown_enough() {
  const std::uint64_t now = resident_bytes();
  if (now == 0) return false;
  std::uint64_t mark = low_mark.load();
  while (now < mark && !low_mark.compare_exchange_weak(mark, now)) {
  }
  return now >= mark + kWorthTrimming;
}

}  // namespace

void trim_heap() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer's allocator holds the heap: the C library's own was never set up, and its
  // trim, reached first from several threads at once, would set it up in a race and walk
  // arenas half made.
#else
  // Skipped, not waited for: the thread that holds the heap still may be joining this one.
  std::shared_lock lock(ending(), std::try_to_lock);
  if (lock.owns_lock()) ::malloc_trim(0);
#endif
}

void hand_back_heap() {
  if (!grown_enough()) return;
  // One trimmer: a request made while a trim walks is taken up by that trimmer once it is done,
  // since the walk may have passed the arena the request freed into.
  asked_again = true;
  while (!trimming.exchange(true)) {
    asked_again = false;
    trim_heap();
    if (const std::uint64_t after = resident_bytes()) low_mark = after;
    trimming = false;
    if (!asked_again || !grown_enough()) break;
  }
}

HeapHold::HeapHold() { ending().lock(); }

HeapHold::~HeapHold() { ending().unlock(); }

}  // namespace rt
