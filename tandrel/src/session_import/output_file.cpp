// Output folders and exclusively created output files.

#include "session_import/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "unicode/text.h"

namespace session_import {

// Writes a file that must not exist beforehand, and prepares the folder it goes in. NewFile runs
// as create, then write as often as needed, then close; discard deletes what create made, even
// after close. The destructor only closes the descriptor, so a failed copy needs an explicit
// discard.
std::uint64_t now_nanos() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

std::expected<void, ImportError> check_out_dir(const std::filesystem::path& out_dir) {
  if (!out_dir.is_absolute()) {
    return std::unexpected(ImportError("INVALID_ARGUMENT", "out_dir must be an absolute path"));
  }
  return {};
}

std::expected<void, ImportError> make_out_dir(const std::filesystem::path& out_dir) {
  std::error_code ec;
  std::filesystem::create_directories(out_dir, ec);
  if (ec) return std::unexpected(ImportError("WRITE_FAILED", io_error_text(ec)));
  return {};
}

NewFile::~NewFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, ImportError> NewFile::create(const std::filesystem::path& path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd_ < 0) return std::unexpected(ImportError("WRITE_FAILED", io_error_text_errno()));
  path_ = path;
  // Set only after the exclusive open succeeded, so discard cannot unlink an entry that someone
  // else put there.
  created_ = true;
  return {};
}

std::expected<void, ImportError> NewFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ImportError("WRITE_FAILED", io_error_text_errno()));
    // A write may take fewer bytes than offered: of 10 bytes with 4 taken, the remaining 6 go
    // round again.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, ImportError> NewFile::close() {
  int fd = fd_;
  // Forgotten before closing, so neither the destructor nor discard closes the same number twice,
  // even when this close reports an error.
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) {
    return std::unexpected(ImportError("WRITE_FAILED", io_error_text_errno()));
  }
  return {};
}

void NewFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (created_) ::unlink(path_.c_str());
  created_ = false;
}

std::string path_text(const std::filesystem::path& p) { return unicode::utf8_lossy(p.native()); }

}  // namespace session_import
