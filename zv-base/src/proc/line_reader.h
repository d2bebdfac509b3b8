// Lines of a pipe read through one 8 KiB buffer: each line without its "\n", of any length up
// to the reader's limit.
// The bytes are handed on as read; callers decide what to make of text that is not UTF-8.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include "proc/child.h"

namespace proc {

class LineReader {
 public:
  explicit LineReader(ReadPipe& pipe, std::size_t max_line = SIZE_MAX) : pipe_(pipe), max_line_(max_line) {}

  // The next line; nothing at end of file (a last line without "\n" still comes first). A line
  // longer than the limit is the error "value too large", found before more than the limit
  // and one chunk is held.
  boost::asio::awaitable<std::expected<std::optional<std::string>, std::error_code>> next_line();

 private:
  ReadPipe& pipe_;
  std::size_t max_line_;
  std::string buf_;  // bytes read past the last line handed out
  bool eof_ = false;
};

}  // namespace proc
