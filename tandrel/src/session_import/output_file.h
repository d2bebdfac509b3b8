// The files session import writes: a new file only (never over an existing entry, mode 0600)
// named with a nanosecond stamp, in a folder made with its parents.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "session_import/import_error.h"

namespace session_import {

// Nanoseconds since the epoch; 0 when the clock reads earlier.
std::uint64_t now_nanos();

// "out_dir must be an absolute path" unless it is one.
std::expected<void, ImportError> check_out_dir(const std::filesystem::path& out_dir);
// mkdir -p with 0777 less the umask; "WRITE_FAILED" with the I/O text.
std::expected<void, ImportError> make_out_dir(const std::filesystem::path& out_dir);

// An open file descriptor created exclusively, closed on destruction.
class NewFile {
 public:
  NewFile() = default;
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // "WRITE_FAILED" with the I/O text, also when the name exists.
  std::expected<void, ImportError> create(const std::filesystem::path& path);
  std::expected<void, ImportError> write(std::string_view bytes);
  std::expected<void, ImportError> close();
  // Closes and deletes the file this object created (a failure to delete is ignored).
  void discard();

 private:
  int fd_ = -1;
  std::filesystem::path path_;
  bool created_ = false;
};

// The "path" of a reply: any bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& p);

}  // namespace session_import
