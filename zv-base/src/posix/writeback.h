// Asking the system to start writing a file's changed pages out to the disk, without waiting.
#pragma once

namespace posix {

// Starts writing out what was written to the file at `path` and is not on the disk yet, and
// returns at once, so that a later fsync of the file has less to wait for. Only a hint: it
// makes nothing durable, and it does nothing when the file cannot be opened or the system has
// no such request.
void start_writeback(const char* path);

}  // namespace posix
