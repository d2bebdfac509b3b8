// Lines of a pipe read through one 8 KiB buffer: each line without its "\n", any length.
// The bytes are handed on as read; callers decide what to make of text that is not UTF-8.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include "proc/child.h"

namespace proc {

class LineReader {
 public:
  explicit LineReader(ReadPipe& pipe) : pipe_(pipe) {}

  // The next line; nothing at end of file (a last line without "\n" still comes first).
  boost::asio::awaitable<std::expected<std::optional<std::string>, std::error_code>> next_line();

 private:
  ReadPipe& pipe_;
  std::string buf_;  // bytes read past the last line handed out
  bool eof_ = false;
};

}  // namespace proc
