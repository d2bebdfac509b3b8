// The request loop: line reading, inline methods, request tasks and the shutdown sequence.

#include "stdin_loop.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <source_location>

#include "helper.h"
#include "json/parse.h"
#include "logging/log.h"
#include "rt/once_cell.h"
#include "rt/queue.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "rt/task_set.h"
#include "unicode/text.h"

namespace tandrel {

namespace asio = boost::asio;
using namespace std::chrono_literals;

LineReader::LineReader(int fd, std::size_t buffer_size) : fd_(fd), buffer_(buffer_size, '\0') {}

asio::awaitable<std::optional<std::string>> LineReader::next() {
  std::string line;
  for (;;) {
    const char* start = buffer_.data() + begin_;
    const void* nl = std::memchr(start, '\n', end_ - begin_);
    if (nl != nullptr) {
      std::size_t len = static_cast<const char*>(nl) - start;
      line.append(start, len);
      begin_ += len + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return line;
    }
    line.append(start, end_ - begin_);
    begin_ = end_ = 0;
    if (eof_) {
      if (line.empty()) co_return std::nullopt;
      co_return line;  // the last line counts without "\n"
    }
    int fd = fd_;
    char* dst = buffer_.data();
    std::size_t cap = buffer_.size();
    auto read = thread_.run([fd, dst, cap]() -> ssize_t {
      for (;;) {
        ssize_t n = ::read(fd, dst, cap);
        if (n < 0 && errno == EINTR) continue;
        return n;
      }
    });
    ssize_t n = co_await std::move(read);
    if (n <= 0) {
      // End of input and read errors end the input alike.
      eof_ = true;
      continue;
    }
    end_ = static_cast<std::size_t>(n);
  }
}

namespace {

bool only_json_blanks(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

// The method the request loop serves itself, if the line names one. Judged on the line as read:
// anything but JSON blanks trimmed off around the value would make that text unparsable.
bool is_inline(std::string_view line, std::string_view trimmed, const ParsedLine& parsed) {
  if (!parsed.value) return false;
  const json::Value* method = parsed.value->find("method");
  if (method == nullptr || !method->is_string()) return false;
  const std::string& m = method->as_string();
  if (m != "helper.init" && m != "helper.shutdown") return false;
  std::size_t head = static_cast<std::size_t>(trimmed.data() - line.data());
  return only_json_blanks(line.substr(0, head)) && only_json_blanks(line.substr(head + trimmed.size()));
}

// Runs `work` and sets `done` once it has ended, however it ended, so that the loop can wait
// for it with a bound and leave it behind when it does not end in time.
asio::awaitable<void> run_to_end(asio::awaitable<void> work, std::shared_ptr<rt::OnceCell<bool>> done) {
  try {
    co_await std::move(work);
  } catch (...) {
    done->set(true);
    throw;
  }
  done->set(true);
}

// True when `done` was set within `limit`. The wait on the cell is withdrawn when the timer
// wins, whatever the work it stands for is stuck on.
asio::awaitable<bool> wait_for(std::shared_ptr<rt::OnceCell<bool>> done, std::chrono::milliseconds limit) {
  auto race = rt::with_timeout(limit, done->wait());
  auto outcome = co_await std::move(race);
  co_return outcome.has_value();
}

// The services' stop at the end of input, as a task of its own: it holds the Helper, and with
// it the services, for as long as a stuck step keeps it running.
asio::awaitable<void> stop_services_at_end(std::shared_ptr<Helper> helper) {
  auto state = helper->state();
  if (!state) co_return;
  auto stopping = helper->stop_services(**state, Helper::StopCause::EndOfInput, false);
  co_await std::move(stopping);
}

// Bounds of the stop's steps, within kStopWithin together with the runtime's wind-down.
// Requests still running after theirs are left to the exit, which closes their connections.
constexpr std::chrono::milliseconds kRequestsDrain{1'500};
constexpr std::chrono::milliseconds kServicesStop{1'000};
constexpr std::chrono::milliseconds kWriterFinish{200};

}  // namespace

asio::awaitable<std::chrono::steady_clock::time_point> stdin_loop(int input_fd, int output_fd,
                                                                  std::shared_ptr<Lifecycle> lifecycle) {
  auto [out, queue] = rt::channel<json::Value>();
  auto helper = Helper::create(out, lifecycle);
  auto writer_done = std::make_shared<rt::OnceCell<bool>>();
  // The writer shares the loop's strand: a quick reply reaches it without crossing threads, and
  // the replies to a whole buffer of lines leave in one write while the loop waits for input.
  asio::co_spawn(co_await asio::this_coro::executor,
                 run_to_end(stdout_writer(output_fd, std::move(queue)), writer_done),
                 [](std::exception_ptr e) {
                   if (e) rt::report_panic(rt::panic_info(e, std::source_location::current()));
                 });

  LineReader reader(input_fd);
  rt::TaskSet requests;
  for (;;) {
    auto next = reader.next();
    std::optional<std::string> line = co_await std::move(next);
    if (!line) break;
    if (!unicode::is_utf8(*line)) {
      // Bad bytes get a clear error and the loop reads on; nothing else is lost.
      out.send(invalid_utf8_reply());
      continue;
    }
    std::string_view trimmed = unicode::trim(*line);
    if (trimmed.empty()) continue;
    ParsedLine parsed;
    if (auto v = json::parse(trimmed)) {
      parsed.value = std::move(*v);
    } else {
      parsed.value = std::unexpected(v.error().to_string());
    }
    if (is_inline(*line, trimmed, parsed)) {
      auto handled = request_task(std::move(parsed), helper, out);
      co_await std::move(handled);
      if (helper->is_shutting_down()) break;
      continue;
    }
    // Requests that need no waiting are answered here, on the loop's thread; only methods that
    // wait on something become tasks of their own.
    auto request = read_request(std::move(parsed));
    if (!request) {
      out.send(std::move(request.error()));
      continue;
    }
    if (auto now = reply_at_once(*helper, *request)) {
      out.send(std::move(*now));
      continue;
    }
    requests.spawn(request_task(std::move(*request), helper, out));
  }

  const auto exit_by = std::chrono::steady_clock::now() + kStopWithin;
  auto drained = rt::with_timeout(kRequestsDrain, requests.wait_idle());
  if (!co_await std::move(drained)) {
    logging::warn("tandrel::host", "requests still running at the stop are left to the exit",
                  {{"count", std::to_string(requests.running())}});
  }
  bool shutting_down = helper->is_shutting_down();
  if (!shutting_down && helper->state()) {
    auto stopped = std::make_shared<rt::OnceCell<bool>>();
    rt::spawn(run_to_end(stop_services_at_end(helper), stopped));
    auto stopping = wait_for(stopped, kServicesStop);
    if (!co_await std::move(stopping)) {
      logging::warn("tandrel::host", "services still stopping at the stop are left to the exit");
    }
  }
  lifecycle->stop(shutting_down ? "shutdown" : "stdin_closed");
  helper.reset();
  out.reset();
  auto waited = wait_for(writer_done, kWriterFinish);
  co_await std::move(waited);
  co_return exit_by;
}

std::shared_ptr<asio::signal_set> register_signals(asio::io_context& io) {
  auto signals = std::make_shared<asio::signal_set>(io);
  boost::system::error_code ec;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    signals->add(sig, ec);
    if (ec) {
      logging::warn("tandrel::host", "signals cannot be registered", {{"error", ec.message()}});
      signals->clear(ec);
      return nullptr;
    }
  }
  return signals;
}

asio::awaitable<int> signal_wait(std::shared_ptr<asio::signal_set> signals, std::shared_ptr<Lifecycle> lifecycle) {
  int sig = co_await signals->async_wait(asio::use_awaitable);
  const char* name = sig == SIGTERM ? "TERM" : sig == SIGINT ? "INT" : "HUP";
  int status = sig == SIGTERM ? 143 : sig == SIGINT ? 130 : 129;
  lifecycle->stop(std::string("signal sig=") + name);
  co_return status;
}

}  // namespace tandrel
