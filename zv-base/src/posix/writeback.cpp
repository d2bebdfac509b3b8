// Starting writeback: sync_file_range on Linux, nothing elsewhere.

#include "posix/writeback.h"

#include <fcntl.h>

#include "posix/unique_fd.h"

namespace posix {

void start_writeback(const char* path) {
#if defined(__linux__)
  // Writeback is per file, not per descriptor: a descriptor of our own, opened for reading only,
  // reaches the pages that another one wrote.
  const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return;
  (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)path;
#endif
}

}  // namespace posix
