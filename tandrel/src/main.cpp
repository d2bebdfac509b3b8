// Process entry: logging, lifecycle, runtime, and the request loop beside the signal wait.

#include <fcntl.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <exception>
#include <source_location>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "lifecycle.h"
#include "logging/log.h"
#include "platform/private_dir.h"
#include "proc/lifetimes.h"
#include "rt/runtime.h"
#include "stdin_loop.h"

#if defined(__SANITIZE_THREAD__)
// The helper ends with _exit while its workers may still run, by design (the exit is bounded),
// so the thread checker's report of threads never joined says nothing here. Races are still
// reported; the options in the environment come on top of these.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }
#endif

namespace {

namespace asio = boost::asio;

// How long the exit waits for what it killed below it to be gone: a killed process, a stopped
// one too, ends within milliseconds; only one stuck in the kernel takes this long.
constexpr std::chrono::milliseconds kKilledEnd{200};

asio::awaitable<void> watch_signals(std::shared_ptr<asio::signal_set> signals,
                                    std::shared_ptr<tandrel::Lifecycle> lifecycle) {
  auto wait = tandrel::signal_wait(std::move(signals), lifecycle);
  int status = co_await std::move(wait);
  if (status != 0) {
    // At once: no service is stopped and queued lines are not written; only what the helper
    // started goes with it.
    proc::end_everything_below(kKilledEnd);
    private_dir::remove();
    std::fflush(stderr);
    ::_exit(status);
  }
}

// A standard stream the desktop left closed is held by /dev/null, so that no descriptor the
// program opens later (the runtime's eventfd, a socket, the state file) takes its number and
// receives the replies or the log lines.
void reserve_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Close-on-exec while it is a spare descriptor; in its place it is a standard stream like
    // any other, which a child told to inherit gets.
    int held = ::open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    if (held == fd) {
      ::fcntl(fd, F_SETFD, 0);
    } else if (held >= 0) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

// Closed to the user's other processes, the commands it runs among them: opening
// /proc/<pid>/fd (the desktop's pipe into this process), /proc/<pid>/mem or ptrace now takes
// CAP_SYS_PTRACE, so a command cannot write requests as if it were the desktop. It still reads
// its own entries; a child's program is dumpable again from its exec on. Core dumps go too,
// with the tokens they would hold.
void close_to_other_processes() { ::prctl(PR_SET_DUMPABLE, 0); }

}  // namespace

int main() {
  close_to_other_processes();  // before any input is read or secret held
  reserve_standard_streams();  // before anything opens a descriptor
  std::signal(SIGPIPE, SIG_IGN);
  // A buffer of a mebibyte or more (a job's output, a file in transfer) gets pages of its own
  // that go back to the system when it is freed; left to itself the allocator raises this bound
  // as such buffers come and go and keeps their memory in its arenas for good.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Before any child starts: whatever leaves its parent below the helper comes back to it.
  proc::start_reaping();
  logging::init(logging::Filter::from_env());
  auto lifecycle = tandrel::Lifecycle::create();
  lifecycle->install_panic_hook();

  rt::Runtime runtime;
  runtime.start();
  // The signals are waited for on a thread of their own, so that one ends the helper at once
  // in every state: while a turn of the event loop runs long, and while the runtime winds down.
  asio::io_context signal_io;
  if (auto signals = tandrel::register_signals(signal_io)) {
    asio::co_spawn(signal_io, watch_signals(signals, lifecycle), [](std::exception_ptr e) {
      if (e) rt::report_panic(rt::panic_info(e, std::source_location::current()));
    });
    std::thread([&signal_io] { signal_io.run(); }).detach();
  }
  const auto exit_by = rt::block_on(tandrel::stdin_loop(STDIN_FILENO, STDOUT_FILENO, lifecycle));

  // Tasks still alive get at most 2 seconds to wind down, and no more than the stop has left;
  // the exit does not wait longer. A blocking-pool job still running then goes with the
  // process as with a kill at that step, which the store (a transaction is durable or rolled
  // back) and the file writers (what is moved aside is recorded first) are built to survive.
  const auto wind_down_by = std::min(std::chrono::steady_clock::now() + std::chrono::seconds(2), exit_by);
  std::thread([wind_down_by] {
    std::this_thread::sleep_until(wind_down_by - kKilledEnd);
    proc::end_everything_below(kKilledEnd);
    private_dir::remove();
    std::fflush(stderr);
    ::_exit(0);
  }).detach();
  runtime.shutdown();
#if defined(__SANITIZE_ADDRESS__)
  // _exit skips the leak checker's own pass at exit. Here the workers have stopped and what
  // they left waiting is still held by the runtime and the services, so what the checker
  // finds is memory nothing refers to any more: a cycle of tasks that outlived its work.
  __lsan_do_leak_check();
#endif
  // Nothing the helper started outlives it, whatever it did to its group or parent, and
  // nothing of its own stays behind.
  proc::end_everything_below(kKilledEnd);
  private_dir::remove();
  std::fflush(stderr);
  ::_exit(0);
}
