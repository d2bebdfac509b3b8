// Buffered line reading of transcripts.

#include "session_import/line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "unicode/text.h"

namespace session_import {

// Splits a file into lines with raw reads into a fixed buffer: open takes the descriptor, next
// hands out lines and calls fill when the buffer is used up, and the destructor closes the
// descriptor. Call open once, before the first next.
LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::error_code LineReader::open(const std::filesystem::path& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) return std::error_code(errno, std::system_category());
  return {};
}

bool LineReader::fill() {
  while (true) {
    ssize_t n = ::read(fd_, buf_, sizeof buf_);
    // A signal can interrupt read before data arrives, which is no failure, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = std::error_code(errno, std::system_category());
      return false;
    }
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
    if (n == 0) eof_ = true;
    return true;
  }
}

// A line longer than the buffer is gathered over several fills. Input "a\nb" gives "a" with
// had_newline true, then "b" with false, then End; "a\n" gives no extra empty line.
LineReader::Next LineReader::next(std::string& line, bool& had_newline) {
  line.clear();
  had_newline = false;
  bool any = false;
  while (true) {
    if (pos_ == len_) {
      if (eof_ || !fill()) {
        if (error_) return Next::Failed;
        if (!any) return Next::End;
        break;
      }
      if (len_ == 0) {
        if (!any) return Next::End;
        break;
      }
    }
    any = true;
    const char* start = buf_ + pos_;
    const void* nl = std::memchr(start, '\n', len_ - pos_);
    if (nl != nullptr) {
      const std::size_t n = static_cast<std::size_t>(static_cast<const char*>(nl) - start);
      line.append(start, n);
      pos_ += n + 1;
      had_newline = true;
      break;
    }
    line.append(start, len_ - pos_);
    pos_ = len_;
  }
  return unicode::is_utf8(line) ? Next::Line : Next::NotUtf8;
}

}  // namespace session_import
