// Reading a file that someone else may have written, judged by the descriptor that was opened:
// no final link is followed, a FIFO or device is never waited on or read, and no more than a
// bound is read. A check of the path followed by an open of the path is a race the writer wins.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "posix/unique_fd.h"

namespace posix {

struct RegularFile {
  UniqueFd fd;
  struct ::stat st {};  // of the descriptor
};

// The error for a name that is no regular file: a link, a folder, a FIFO, a socket or a device.
std::error_code not_regular();
bool is_not_regular(const std::error_code& ec);
// The error for a file that holds more than the reader's bound (std::errc::file_too_large).
std::error_code too_large();

// Whether a final link is followed. Following one is for files whose descriptor is then judged
// by where it lies (lies_within), never by the path that was asked for.
enum class FinalLink : bool { Refuse, Follow };

// Opens `name` in the folder `dir` (AT_FDCWD: a path) read-only, close-on-exec, without
// blocking and, unless asked, without following a final link, and keeps it only when fstat
// shows a regular file. Other errors are the open's or fstat's (generic category).
std::expected<RegularFile, std::error_code> open_regular_at(int dir, const char* name,
                                                           FinalLink link = FinalLink::Refuse);
std::expected<RegularFile, std::error_code> open_regular(const std::filesystem::path& path,
                                                        FinalLink link = FinalLink::Refuse);

// Everything from the current offset to the end, when that is at most `limit` bytes; a file
// whose size says more, or that grows past the bound while it is read, gives too_large()
// without more than `limit` + 1 bytes read.
std::expected<std::string, std::error_code> read_bounded(const RegularFile& file, std::size_t limit);
// At most the first `limit` bytes, the rest left unread; nothing says whether there was more.
std::expected<std::string, std::error_code> read_prefix(const RegularFile& file, std::size_t limit);
// open_regular, then read_bounded.
std::expected<std::string, std::error_code> read_regular(const std::filesystem::path& path, std::size_t limit);

// Where the kernel says an open descriptor lies now; nothing when it cannot tell.
std::optional<std::filesystem::path> fd_path(int fd);
// Whether what the descriptor shows is `base` or lies below it (`base` canonicalised first,
// whole components compared); false when either cannot be told.
bool lies_within(int fd, const std::filesystem::path& base);

}  // namespace posix
