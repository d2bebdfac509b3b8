// Reading a transcript one line at a time through an 8 KiB buffer, never loading it whole, and
// opening it without following a symbolic link.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace session_import {

class LineReader {
 public:
  enum class Next { Line, End, Failed, NotUtf8 };

  LineReader() = default;
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Read-only, O_NOFOLLOW.
  std::error_code open(const std::filesystem::path& path);

  // The next line without its line feed (a carriage return stays); `had_newline` says whether
  // one ended it. A line that is not valid UTF-8 gives NotUtf8; a read error Failed (error()).
  Next next(std::string& line, bool& had_newline);
  const std::error_code& error() const { return error_; }

 private:
  bool fill();

  int fd_ = -1;
  char buf_[8192];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
  std::error_code error_;
};

}  // namespace session_import
