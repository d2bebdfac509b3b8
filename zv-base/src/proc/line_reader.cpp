// Splitting a pipe's bytes into lines.

#include "proc/line_reader.h"

namespace proc {

// Searches the bytes kept from earlier reads first and awaits the pipe only when they hold no
// newline, so one read can serve several calls. End of file is remembered, and the pipe is not
// read again after it.
boost::asio::awaitable<std::expected<std::optional<std::string>, std::error_code>> LineReader::next_line() {
  constexpr std::size_t kChunk = 8192;
  std::size_t scanned = 0;
  for (;;) {
    auto nl = buf_.find('\n', scanned);
    if ((nl == std::string::npos ? buf_.size() : nl) > max_line_) {
      co_return std::unexpected(std::make_error_code(std::errc::value_too_large));
    }
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      co_return std::optional<std::string>(std::move(line));
    }
    if (eof_) {
      if (buf_.empty()) co_return std::optional<std::string>();
      co_return std::optional<std::string>(std::exchange(buf_, {}));
    }
    // The next search starts here, as the bytes before it hold no newline.
    scanned = buf_.size();
    buf_.resize(scanned + kChunk);
    auto reading = pipe_.read_some(buf_.data() + scanned, kChunk);
    auto got = co_await std::move(reading);
    if (!got) {
      // Drops the unfilled space, which would otherwise pass for data.
      buf_.resize(scanned);
      co_return std::unexpected(got.error());
    }
    buf_.resize(scanned + *got);
    if (*got == 0) eof_ = true;
  }
}

}  // namespace proc
