// A file's content identity (its SHA-256) and its head, read in one streaming pass from a
// descriptor that was checked to be a regular file.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "posix/regular_file.h"
#include "posix/unique_fd.h"

namespace sync_engine {

// What a file's status says of the bytes a digest was read from: the same file, of the same
// size, last written when it was. Taken only from a file last written well before its read
// began: any later write moves its modification time, whatever the granularity of the file
// system's clock, so a file that shows the same stamp holds the same bytes.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct ::timespec mtime {};
  struct ::timespec ctime {};

  // Nothing for a file written within a few seconds of `read_from` (real time).
  static std::optional<FileStamp> of(const struct ::stat& st, const struct ::timespec& read_from);
  // Whether `st` shows the file unchanged. A rename moves the status-change time on some file
  // systems: after one (`renamed`) that time is left out.
  bool holds(const struct ::stat& st, bool renamed = false) const;
};

// A digest read earlier, and the stamp of the file it was read from.
struct KnownDigest {
  std::string sha256;
  FileStamp stamp;
};

struct FileHash {
  std::string sha256;  // 64 lower-case hex digits
  std::string head;    // the first 8,192 bytes
  struct ::stat st {};  // of the descriptor that was read
  std::optional<FileStamp> stamp;
};

// Opens the path for reading only when it names a regular file, judged on the opened
// descriptor: a final link is not followed, and a FIFO or device put in place of a listed file
// is neither waited on nor read. Such a path gives not_regular(); `st` receives the
// descriptor's status.
std::expected<posix::UniqueFd, std::error_code> open_regular(const std::filesystem::path& file, struct ::stat& st);

// The error of open_regular and hash_file for a path that names no regular file (a link or a
// special file).
using posix::is_not_regular;
using posix::not_regular;

// Reads the file in 65,536-byte blocks; any open or read error ends the hash.
std::expected<FileHash, std::error_code> hash_file(const std::filesystem::path& file);
// The same over a descriptor already opened and checked to be a regular file, from its start;
// `st` is taken as it is, and no more than its size is read.
std::expected<FileHash, std::error_code> hash_fd(int fd, const struct ::stat& st);

// True when the head holds a zero byte within its first 8,192 bytes.
bool is_binary(std::string_view head);

}  // namespace sync_engine
