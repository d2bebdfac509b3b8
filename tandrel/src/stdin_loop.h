// The request loop on standard input, its shutdown sequence, and the signal wait beside it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "lifecycle.h"
#include "rt/runtime.h"

namespace tandrel {

// Lines of a file descriptor: each ends at "\n" (one "\r" before it removed); the last line
// counts without one. Reads in chunks of `buffer_size` bytes on a thread of its own, so that a
// busy blocking pool never holds the desktop's requests back.
class LineReader {
 public:
  explicit LineReader(int fd, std::size_t buffer_size = 8192);
  // The next line, or nullopt at the end of input or on a read error.
  boost::asio::awaitable<std::optional<std::string>> next();

 private:
  int fd_;
  std::string buffer_;
  std::size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
  std::size_t end_ = 0;
  bool eof_ = false;
  rt::DedicatedThread thread_;
};

// The whole stop, from the end of the input to the exit: a desktop that closed our input
// expects the helper gone, whatever a request, a service, a child or the blocking pool is stuck on.
inline constexpr std::chrono::milliseconds kStopWithin{4'000};

// Reads requests from `input_fd` until the input ends or "helper.shutdown" has been served,
// then waits for the running requests, stops the services, records the stop and gives the
// writer (on `output_fd`) a short time to finish; each of these waits has a bound. Returns the
// instant by which the process must have exited (kStopWithin after the reading ended).
boost::asio::awaitable<std::chrono::steady_clock::time_point> stdin_loop(int input_fd, int output_fd,
                                                                         std::shared_ptr<Lifecycle> lifecycle);

// Registers TERM, INT and HUP at once, so none is missed; null when they cannot be registered
// (the helper then runs without signal handling).
std::shared_ptr<boost::asio::signal_set> register_signals(boost::asio::io_context& io);

// Completes with the exit status (143, 130, 129) once one of the signals arrives, after
// recording the stop.
boost::asio::awaitable<int> signal_wait(std::shared_ptr<boost::asio::signal_set> signals,
                                        std::shared_ptr<Lifecycle> lifecycle);

}  // namespace tandrel
