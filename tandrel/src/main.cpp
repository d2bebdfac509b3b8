// Process entry: logging, lifecycle, runtime, and the request loop beside the signal wait.

#include <unistd.h>

#include <csignal>
#include <chrono>
#include <cstdio>
#include <thread>

#include "lifecycle.h"
#include "logging/log.h"
#include "rt/runtime.h"
#include "stdin_loop.h"

namespace {

namespace asio = boost::asio;

asio::awaitable<void> watch_signals(std::shared_ptr<asio::signal_set> signals,
                                    std::shared_ptr<tandrel::Lifecycle> lifecycle) {
  auto wait = tandrel::signal_wait(std::move(signals), lifecycle);
  int status = co_await std::move(wait);
  if (status != 0) {
    std::fflush(stderr);
    ::_exit(status);  // at once: no service is stopped and queued lines are not written
  }
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  logging::init(logging::Filter::from_env());
  auto lifecycle = tandrel::Lifecycle::create();
  lifecycle->install_panic_hook();

  rt::Runtime runtime;
  runtime.start();
  if (auto signals = tandrel::register_signals(runtime.io())) rt::spawn(watch_signals(signals, lifecycle));
  rt::block_on(tandrel::stdin_loop(STDIN_FILENO, STDOUT_FILENO, lifecycle));

  // Tasks still alive get at most 2 seconds to wind down; the exit does not wait longer.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::fflush(stderr);
    ::_exit(0);
  }).detach();
  runtime.shutdown();
  std::fflush(stderr);
  ::_exit(0);
}
