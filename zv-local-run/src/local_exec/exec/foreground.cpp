// A foreground command from spawn to result: capture tasks for both streams, the race of the
// shell's exit against the time limit and the stop signal, the group's end, the cwd followed.

#include "local_exec/exec/foreground.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>

#include <algorithm>
#include <limits>
#include <sstream>

#include "local_exec/exec/stop.h"
#include "local_exec/policy/path_parts.h"
#include "proc/lifetimes.h"
#include "platform/process_status.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "rt/watch.h"
#include "unicode/text.h"

namespace exec {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// A capture task that says when it has ended, so the result waits for it only so long.
asio::awaitable<void> reader_then_done(std::unique_ptr<proc::ReadPipe> pipe, std::string stream,
                                       std::optional<local_exec::OutputSink> sink,
                                       std::shared_ptr<local_exec::Capture> capture,
                                       std::shared_ptr<std::atomic<std::uint64_t>> streamed, ReaderLimits limits,
                                       std::shared_ptr<rt::Watch<bool>> done) {
  auto read = capture_reader(std::move(pipe), std::move(stream), std::move(sink), std::move(capture),
                             std::move(streamed), limits);
  co_await std::move(read);
  done->set(true);
}

asio::awaitable<void> until_true(std::shared_ptr<rt::Watch<bool>> w) {
  auto [value, version] = w->get();
  while (!value) {
    auto next = w->changed(version);
    auto got = co_await std::move(next);
    value = got.first;
    version = got.second;
  }
}

// Where the wrapper writes its directory, and what it wrote: read through the descriptor the
// helper made the file with, so a FIFO, a link or a device a command put at the name is never
// opened; more than a path's worth, or any error, is no text.
constexpr std::size_t kCwdTextLimit = 65'536;

std::string read_text(const std::optional<private_dir::HeldFile>& file) {
  if (!file) return {};
  return file->read(kCwdTextLimit).value_or(std::string());
}

}  // namespace

std::chrono::milliseconds foreground_timeout(const local_exec::ExecLimits& limits,
                                             std::optional<std::uint64_t> timeout_ms) {
  auto t = timeout_ms ? std::chrono::milliseconds(static_cast<std::int64_t>(
                            std::min<std::uint64_t>(*timeout_ms, std::numeric_limits<std::int64_t>::max())))
                      : limits.default_timeout;
  std::chrono::milliseconds lo = limits.min_timeout, hi = std::max(limits.min_timeout, limits.max_timeout);
  return std::clamp(t, lo, hi);
}

asio::awaitable<std::optional<int>> terminate_group(proc::Child& child, std::shared_ptr<proc::Owner> owner,
                                                    std::chrono::milliseconds grace) {
  // The shell is not reaped before the end, so its group number is still ours to signal.
  auto end = proc::terminate(std::move(owner), child.pid(), grace);
  co_await std::move(end);
  auto wait = child.wait();
  proc::ExitStatus st = co_await std::move(wait);
  co_return st.raw;
}

asio::awaitable<std::expected<json::Object, local_exec::OpError>> run_foreground(
    std::shared_ptr<local_exec::Executor> executor, std::string command, std::chrono::milliseconds timeout,
    std::optional<local_exec::ReadOnlySandbox> sandbox, std::shared_ptr<local_exec::Stop> stop,
    std::optional<local_exec::OutputSink> sink) {
  auto started = std::chrono::steady_clock::now();
  const auto& limits = executor->limits();
  auto cwd = executor->cwd();
  if (sandbox) {
    auto holding = executor->hold_temp();
    co_await std::move(holding);
  }
  // The request owns what its command starts. A stop or the time limit ends all of it; what
  // the command leaves when it ends on its own (a daemon, an agent, `nohup … &`) is handed to
  // the session, except in the read-only sandbox, where nothing outlives the command.
  auto starting = rt::spawn_blocking([executor, command, cwd, sandbox] { return executor->start_shell(command, cwd, sandbox); });
  auto shell = co_await std::move(starting);
  if (!shell) co_return std::unexpected(io_err(shell.error(), "登录 shell"));
  proc::Child child = std::move(shell->child);
  std::shared_ptr<proc::Owner> owner = child.owner();
  auto pid = static_cast<std::uint32_t>(child.pid());
  executor->launched(pid, command, cwd, sandbox.has_value());

  auto out_cap = std::make_shared<local_exec::Capture>(limits.capture_chars);
  auto err_cap = std::make_shared<local_exec::Capture>(limits.capture_chars);
  auto streamed = std::make_shared<std::atomic<std::uint64_t>>(0);
  ReaderLimits rl{limits.chunk_bytes, limits.stream_cap_bytes, limits.drain_bytes,
                  std::chrono::duration_cast<std::chrono::seconds>(limits.drain_time)};
  std::vector<std::shared_ptr<rt::Watch<bool>>> done;
  auto start_reader = [&](std::unique_ptr<proc::ReadPipe> pipe, const char* name,
                          std::shared_ptr<local_exec::Capture> capture) {
    if (!pipe) return;
    auto flag = std::make_shared<rt::Watch<bool>>(false);
    done.push_back(flag);
    rt::spawn(reader_then_done(std::move(pipe), name, sink, std::move(capture), streamed, rl, flag));
  };
  start_reader(child.take_stdout(), "stdout", out_cap);
  start_reader(child.take_stderr(), "stderr", err_cap);

  if (!stop) stop = local_exec::Stop::make();
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto race = child.exited() || timer.async_wait(asio::use_awaitable) || stop->fired();
  auto outcome = co_await std::move(race);
  bool timed_out = outcome.index() == 1;
  std::optional<int> raw;
  if (outcome.index() == 0 && (!sandbox || !owner->any_left())) {
    auto wait = child.wait();
    raw = (co_await std::move(wait)).raw;
    if (sandbox) {
      owner->end();
    } else {
      executor->keep_leftovers(owner);
    }
  } else {
    // A stop, the time limit, or what a read-only command left running.
    auto end = terminate_group(child, owner, limits.kill_grace);
    raw = co_await std::move(end);
  }

  for (auto& flag : done) {
    auto bounded = rt::with_timeout(std::chrono::milliseconds(500), until_true(flag));
    co_await std::move(bounded);
  }

  // The file's read and removal and the ledger entry's removal may each wait on the disk.
  auto finishing = rt::spawn_blocking([ended = std::move(*shell)]() mutable {
    std::string text = read_text(ended.cwd_file);
    ended.cwd_file.reset();
    ended.record.remove();
    return text;
  });
  std::string ended_in = co_await std::move(finishing);
  std::error_code ec;
  // The wrapper could not enter a directory that is gone: without a move back into the roots
  // every later command of the session would fail the same way.
  if (unicode::trim(unicode::utf8_lossy(ended_in)).empty() && !std::filesystem::is_directory(cwd, ec)) {
    ended_in = cwd.string();
  }
  std::string note = executor->update_cwd(ended_in);
  auto out = take_result(*out_cap);
  auto err = take_result(*err_cap);
  err.text += note;
  std::int64_t code = -1;
  if (raw) code = platform::exit_code(*raw).value_or(-1);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

  json::Object result;
  result.push_back("exit_code", code);
  result.push_back("stdout", std::move(out.text));
  result.push_back("stderr", std::move(err.text));
  result.push_back("timed_out", timed_out);
  result.push_back("truncated", out.truncated || err.truncated);
  result.push_back("duration_ms", static_cast<std::uint64_t>(elapsed.count()));
  result.push_back("cwd", policy::display(executor->cwd()));
  co_return result;
}

}  // namespace exec
