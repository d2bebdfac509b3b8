// Who owns each process below the helper: every child carries its owner's mark in its
// environment, the helper is the reaper of every orphan below it, and what an owner started is
// found by that mark and ended when the owner ends, whatever it did to its group or parent.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace rt {
class Clock;
}

namespace proc {

// The environment variable of the mark, "<instance>.<owner>".
inline constexpr std::string_view kOwnerVar = "ZV_OWNER";

// This process's instance: 32 random lower-case hexadecimal digits, made once.
const std::string& instance();

// One owner of processes: a foreground command, a background job, an MCP program, an agent
// process. It is live from its creation until ended (or destroyed); processes that carry the
// mark of an owner that is no longer live are ended by the reaper as soon as it sees them.
class Owner {
 public:
  static std::shared_ptr<Owner> create();
  ~Owner();
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  const std::string& mark() const { return mark_; }
  // Signals every process below this one that carries the mark, and everything below those;
  // the number of processes signalled (zombies not counted).
  std::size_t signal(int sig) const;
  // Whether such a process is still running.
  bool any_left() const;
  // From now on whatever carries the mark is killed on sight.
  void end();
  bool live() const;

 private:
  explicit Owner(std::uint64_t id);
  std::uint64_t id_;
  std::string mark_;
};

// Makes this process the reaper of every orphan below it and starts the thread that reaps
// the orphans that end and kills those whose owner is no longer live. Once per process;
// children started before it are still tracked.
void start_reaping();

// The marks that the processes below this one carry, each process read once: which of many
// owners still have anything running, in one walk.
std::unordered_set<std::string> marks_below();

// SIGKILL to every process below this one, whatever it carries; for the helper's own end.
std::size_t kill_everything_below();
// The same, again and again until nothing below runs any more (what is left is a zombie at
// most) or `limit` has passed: a killed process takes a moment to end, a stopped one more, and
// an exit right after the signal would leave it running past the helper. Whether all ended.
bool end_everything_below(std::chrono::milliseconds limit);

// The owner mark a process carries ("<instance>.<owner>"), read from the descriptor of its
// /proc directory; nothing when it carries none or cannot be read.
std::optional<std::string> mark_of(int proc_dir_fd);

// Signals, one by one through the descriptor of each one's /proc directory, every process of
// this computer whose mark begins with "<instance>."; for a later run that ends what an earlier
// one left. Never this process's own instance. The number signalled.
std::size_t signal_instance(std::string_view instance, int sig);
bool instance_alive(std::string_view instance);

// SIGTERM to what `owner` marks and to `group` (only while its leader is unreaped, so that the
// number is still ours), up to `grace` for all of it to be gone, then SIGKILL to what is left;
// the owner is no longer live after.
// The grace runs on `clock` (the system clock when none is given).
boost::asio::awaitable<void> terminate(std::shared_ptr<Owner> owner, std::optional<pid_t> group,
                                       std::chrono::milliseconds grace, std::shared_ptr<rt::Clock> clock = nullptr);

namespace lifetimes_detail {
// Bookkeeping of the children this process started itself, so that the reaper never reaps
// one whose owner waits for it: held across the spawn and the registration of its pid.
void lock_spawns();
void unlock_spawns();
void add_child(pid_t pid);  // under lock_spawns
void remove_child(pid_t pid);
}  // namespace lifetimes_detail

}  // namespace proc
