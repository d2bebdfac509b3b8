// Child processes: start a program with piped standard streams, in a process group of its own,
// read and write its pipes and await its exit without blocking a thread (or, from a blocking
// thread, block on them). The one way this program starts another.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "posix/unique_fd.h"

namespace proc {

class Owner;

// Fd: a descriptor of the caller's (the Command's in_fd, out_fd or err_fd), which stays the
// caller's to close.
enum class Stdio { Null, Pipe, Inherit, Fd };

struct Command {
  std::filesystem::path program;
  // A program without a "/" is looked up in PATH (posix_spawnp); otherwise it is taken as given.
  bool search_path = false;
  std::vector<std::string> args;  // after the program itself, which is argv[0]
  std::optional<std::filesystem::path> cwd;
  // The child inherits this process's environment less these names, plus these settings.
  std::vector<std::string> env_remove;
  std::vector<std::pair<std::string, std::string>> env_set;
  // The child gets only env_set, nothing of this process's environment.
  bool env_clear = false;
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Null;
  int in_fd = -1;
  int out_fd = -1;
  int err_fd = -1;
  // Bytes the program reads on descriptor 3, from a sealed memory file made for this start
  // (bwrap takes a seccomp filter so); without them descriptor 3 is closed like the rest.
  std::optional<std::string> fd3_bytes;
  // The child leads a new process group whose id is its pid, so one signal reaches everything
  // it started.
  bool new_group = true;
  // Nothing the program starts outlives it, not even what left its group or session: a small
  // keeper process of ours starts the program, is the reaper of every orphan below it, and when
  // the program has ended kills whatever is left before it ends itself with the program's
  // status. The Child then waits on the keeper; its pid, kill and group are the program's. The
  // program must be given as a path (no PATH lookup).
  bool reap_descendants = false;
  // Whose the program and everything it starts is: they carry its mark in their environment
  // (kOwnerVar), so they are found and ended with it. Without one the child is its own owner,
  // which ends when it is reaped. A mark in env_set or in this process's environment is replaced.
  std::shared_ptr<Owner> owner;
};

// The read end of a pipe, registered with the runtime.
class ReadPipe {
 public:
  explicit ReadPipe(int fd);  // takes ownership
  ~ReadPipe();
  ReadPipe(const ReadPipe&) = delete;
  ReadPipe& operator=(const ReadPipe&) = delete;

  // At most `n` bytes; 0 at end of file. Cancellable: losing a race withdraws the read.
  boost::asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(char* buf, std::size_t n);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The write end of a pipe, registered with the runtime.
class WritePipe {
 public:
  explicit WritePipe(int fd);  // takes ownership
  ~WritePipe();
  WritePipe(const WritePipe&) = delete;
  WritePipe& operator=(const WritePipe&) = delete;

  // Every byte, or the first error (EPIPE once the reader is gone; the program ignores SIGPIPE,
  // so that is an error, not the end of the process).
  boost::asio::awaitable<std::expected<void, std::error_code>> write_all(std::string_view bytes);
  // The reader sees end of file once every copy of the write end is closed.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct ExitStatus {
  int raw = 0;  // as waitpid gives it
  std::optional<int> code() const;    // the exit status when the child exited
  std::optional<int> signal() const;  // the signal that ended it
};

class Child {
 public:
  // Starts the command; the error is the operating system's (ENOENT, EACCES, ETXTBSY, ...).
  // The child gets its three standard streams (and descriptor 3 with `fd3_bytes`) and no other
  // descriptor of this process: every other descriptor above 2 is closed before the program runs, whether or not it was opened
  // close-on-exec (a library may not have), so no connection, pipe or file of ours reaches it.
  // Needs no runtime until a pipe is taken or the exit is awaited.
  static std::expected<Child, std::error_code> spawn(const Command& command);
  // spawn() on the blocking pool, awaited: a start forks and waits for the exec, which a task
  // of the event loop must not do on it.
  static boost::asio::awaitable<std::expected<Child, std::error_code>> start(Command command);

  Child();  // no process: only to be assigned to
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  // A child that was not reaped is killed with SIGKILL (itself, not its group) and reaped, so an
  // abandoned child neither runs on nor stays a zombie.
  ~Child();

  pid_t pid() const;
  // Whose the child and what it starts are (Command::owner, or the child's own).
  const std::shared_ptr<Owner>& owner() const;
  // The pipes of the streams set to Stdio::Pipe; each can be taken once.
  std::unique_ptr<WritePipe> take_stdin();
  std::unique_ptr<ReadPipe> take_stdout();
  std::unique_ptr<ReadPipe> take_stderr();
  // The same pipe as a plain descriptor, for a blocking reader; not registered with the runtime.
  posix::UniqueFd take_stdout_fd();

  // Completes when the child has ended and reaps it; later calls give the same status.
  boost::asio::awaitable<ExitStatus> wait();
  // Completes when the child has ended, leaving it unreaped: until try_wait() reaps it, its
  // pid and group id cannot be reused, so the group can still be signalled safely.
  boost::asio::awaitable<void> exited();
  // The status of a child that has ended, without reaping it; nothing while it runs.
  std::optional<ExitStatus> ended_status();
  // The status when the child has already ended (and reaps it), else nothing.
  std::optional<ExitStatus> try_wait();
  // Blocks the calling thread (never a runtime worker) until the child has ended, and reaps it.
  ExitStatus wait_blocking();
  // Takes the child off the runtime it was registered with, from one of that runtime's threads:
  // a plain thread that then keeps it and waits for it may outlive the runtime.
  void leave_runtime();

  // kill(2) of the child (the program, under a keeper) only; -1 once it was reaped.
  int kill(int sig);
  // killpg(2) of the child's group; -1 for a child without a group of its own. The group may
  // outlive the child when it started others.
  int signal_group(int sig);

 private:
  struct State;
  explicit Child(std::unique_ptr<State> state);
  static std::expected<Child, std::error_code> spawn_kept(const Command& command);
  std::unique_ptr<State> state_;
};

// Child::spawn that, when the program file is still open for writing (ETXTBSY: it was just
// written, or another thread's fork holds it), waits 25 ms and tries again, 20 times at most.
// `on_busy` is told the number of each failed attempt.
boost::asio::awaitable<std::expected<Child, std::error_code>> spawn_retrying(
    Command command, std::function<void(int attempt)> on_busy = {});

}  // namespace proc
