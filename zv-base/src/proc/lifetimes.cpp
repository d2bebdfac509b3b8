// Owner marks, the walk of the processes below this one through /proc, the reaper of the
// orphans that re-parent here, and the search of a whole computer for an earlier run's marks.
// Every signal goes through the descriptor of the /proc directory that was checked, so a pid
// that was reused in between is never signalled.

#include "proc/lifetimes.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "posix/regular_file.h"
#include "posix/unique_fd.h"
#include "rt/clock.h"
#include "rt/random_id.h"

namespace proc {

namespace {

constexpr std::size_t kMostProcesses = 16'384;   // a walk visits no more
constexpr std::size_t kMostEnviron = 4u << 20;    // bytes of a process's environment read

// The reaper thread runs until the process ends: what it reads is never destroyed, so that the
// process's exit does not pull it away under that thread.
std::mutex& g_spawn_m = *new std::mutex;  // the spawn lock: held across a spawn and its registration
// The set has a lock of its own, held only for a lookup or a change: a reap on the event loop
// must never wait behind a fork or a program's exec that another thread holds the spawn lock for.
std::mutex& g_children_m = *new std::mutex;
std::unordered_set<pid_t>& g_children = *new std::unordered_set<pid_t>;
std::mutex& g_owners_m = *new std::mutex;
std::unordered_set<std::uint64_t>& g_live = *new std::unordered_set<std::uint64_t>;
std::atomic<std::uint64_t> g_next_owner{0};

// At most `most` bytes of a file of a process's /proc directory; nothing when it cannot be read.
std::string read_at(int dir, const char* name, std::size_t most) {
  auto file = posix::open_regular_at(dir, name);
  if (!file) return {};
  auto text = posix::read_prefix(*file, most);
  return text ? std::move(*text) : std::string();
}

posix::UniqueFd open_proc(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid);
  return posix::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

struct Stat {
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
};

std::optional<Stat> stat_of(int dir) {
  const std::string text = read_at(dir, "stat", 4096);
  // The command name may hold anything, ")" included: the fields start after the last ")".
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  Stat s;
  s.state = text[close + 2];
  const char* p = text.data() + close + 3;
  const char* end = text.data() + text.size();
  long fields[2] = {0, 0};
  for (long& f : fields) {
    while (p < end && *p == ' ') ++p;
    auto [next, ec] = std::from_chars(p, end, f);
    if (ec != std::errc()) return std::nullopt;
    p = next;
  }
  s.ppid = static_cast<pid_t>(fields[0]);
  s.pgrp = static_cast<pid_t>(fields[1]);
  return s;
}

bool gone(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

void parse_pids(std::string_view text, std::vector<pid_t>& out) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    while (p < end && (*p < '0' || *p > '9')) ++p;
    long v = 0;
    auto [next, ec] = std::from_chars(p, end, v);
    if (ec != std::errc()) break;
    if (v > 1) out.push_back(static_cast<pid_t>(v));
    p = next;
  }
}

// The children of every thread of `pid`.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(base.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    posix::UniqueFd task(::open((base + "/" + e->d_name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!task.ok()) continue;
    parse_pids(read_at(task.get(), "children", 1u << 20), out);
  }
  ::closedir(d);
  return out;
}

int send_signal(int proc_dir_fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, proc_dir_fd, sig, nullptr, 0));
}

// "<instance>.<n>" of this process: the owner number.
std::optional<std::uint64_t> own_owner(std::string_view mark) {
  const std::string& me = instance();
  if (mark.size() <= me.size() + 1 || !mark.starts_with(me) || mark[me.size()] != '.') return std::nullopt;
  std::uint64_t n = 0;
  auto rest = mark.substr(me.size() + 1);
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return n;
}

bool owner_live(std::uint64_t id) {
  std::lock_guard lock(g_owners_m);
  return g_live.contains(id);
}

// Walks the processes below `top` (its children first), depth first without recursion.
// `claims` says whether a process (not below one already claimed) is wanted; what is below a
// wanted process is wanted too. `visit` sees each wanted process that still runs, through its
// /proc descriptor, after its children were listed. Gives the number visited.
template <typename Claims, typename Visit>
std::size_t walk_below(pid_t top, Claims claims, Visit visit) {
  struct Item {
    pid_t pid;
    pid_t parent;
    bool wanted;
  };
  const pid_t self = ::getpid();
  std::vector<Item> stack;
  for (pid_t c : children_of(top)) stack.push_back({c, top, false});
  std::size_t seen = 0, visited = 0;
  while (!stack.empty() && seen < kMostProcesses) {
    Item it = stack.back();
    stack.pop_back();
    ++seen;
    posix::UniqueFd dir = open_proc(it.pid);
    if (!dir.ok()) continue;
    auto st = stat_of(dir.get());
    // Checked through the descriptor: a pid that ended and was taken again has another parent.
    // One whose parent ended since it was listed (a visit may have just killed it) has come to
    // this process, the reaper of the orphans below it, and is still below it; being a child of
    // ours now, it is judged by itself rather than by the parent it was listed under.
    if (!st || (st->ppid != it.parent && st->ppid != self) || gone(st->state)) continue;
    const bool wanted = (it.wanted && st->ppid == it.parent) || claims(dir.get());
    for (pid_t c : children_of(it.pid)) stack.push_back({c, it.pid, wanted});
    if (!wanted) continue;
    ++visited;
    if (!visit(dir.get())) break;
  }
  return visited;
}

}  // namespace

const std::string& instance() {
  static const std::string id = random_id::uuid_hex();
  return id;
}

std::optional<std::string> mark_of(int proc_dir_fd) {
  const std::string env = read_at(proc_dir_fd, "environ", kMostEnviron);
  const std::string prefix = std::string(kOwnerVar) + "=";
  std::size_t at = 0;
  while (at < env.size()) {
    std::size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    std::string_view entry(env.data() + at, end - at);
    if (entry.starts_with(prefix)) return std::string(entry.substr(prefix.size()));
    at = end + 1;
  }
  return std::nullopt;
}

std::shared_ptr<Owner> Owner::create() { return std::shared_ptr<Owner>(new Owner(g_next_owner.fetch_add(1) + 1)); }

Owner::Owner(std::uint64_t id) : id_(id), mark_(instance() + "." + std::to_string(id)) {
  std::lock_guard lock(g_owners_m);
  g_live.insert(id_);
}

Owner::~Owner() { end(); }

void Owner::end() {
  std::lock_guard lock(g_owners_m);
  g_live.erase(id_);
}

bool Owner::live() const { return owner_live(id_); }

std::size_t Owner::signal(int sig) const {
  return walk_below(
      ::getpid(), [this](int dir) { return mark_of(dir) == mark_; },
      [sig](int dir) {
        send_signal(dir, sig);
        return true;
      });
}

bool Owner::any_left() const {
  return walk_below(::getpid(), [this](int dir) { return mark_of(dir) == mark_; }, [](int) { return false; }) > 0;
}

std::unordered_set<std::string> marks_below() {
  std::unordered_set<std::string> marks;
  walk_below(
      ::getpid(),
      [&marks](int dir) {
        if (auto m = mark_of(dir)) marks.insert(std::move(*m));
        return false;  // so that every process below is read, none taken as wanted
      },
      [](int) { return true; });
  return marks;
}

std::size_t kill_everything_below() {
  return walk_below(
      ::getpid(), [](int) { return true; },
      [](int dir) {
        send_signal(dir, SIGKILL);
        return true;
      });
}

bool end_everything_below(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // Each round kills anew what it finds, a process started meanwhile included.
  while (kill_everything_below() > 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

namespace lifetimes_detail {

void lock_spawns() { g_spawn_m.lock(); }
void unlock_spawns() { g_spawn_m.unlock(); }
void add_child(pid_t pid) {
  std::lock_guard lock(g_children_m);
  g_children.insert(pid);
}
// Called once the child is reaped, so no longer listed below this process: the reaper cannot
// take its pid for an orphan, and the spawn lock is not needed.
void remove_child(pid_t pid) {
  std::lock_guard lock(g_children_m);
  g_children.erase(pid);
}

}  // namespace lifetimes_detail

namespace {

// One round of the reaper: orphans that ended are reaped, and an orphan whose owner is no
// longer live is killed with everything below it. Children this process started itself are
// left to whoever waits for them.
void reap_round() {
  const pid_t self = ::getpid();
  // Under the spawn lock a child that was just started is registered already; the lock is
  // held for lookups and a reap that does not wait, never across a read of /proc, which a
  // spawner waits behind.
  auto spawned_here = [](pid_t pid) {
    std::lock_guard lock(g_children_m);
    return g_children.contains(pid);
  };
  for (pid_t pid : children_of(self)) {
    {
      std::lock_guard lock(g_spawn_m);
      if (spawned_here(pid)) continue;
    }
    posix::UniqueFd dir = open_proc(pid);
    if (!dir.ok()) continue;
    auto st = stat_of(dir.get());
    if (!st || st->ppid != self) continue;
    if (gone(st->state)) {
      // An orphan of ours: nobody else waits for it, and a zombie's pid cannot be a new child.
      // One started since it was listed is registered before the spawn lock is let go.
      std::lock_guard lock(g_spawn_m);
      if (!spawned_here(pid)) ::waitpid(pid, nullptr, WNOHANG);
      continue;
    }
    auto mark = mark_of(dir.get());
    auto owner = mark ? own_owner(*mark) : std::nullopt;
    if (!owner || owner_live(*owner)) continue;
    send_signal(dir.get(), SIGKILL);
    walk_below(
        pid, [](int) { return true; },
        [](int d) {
          send_signal(d, SIGKILL);
          return true;
        });
  }
}

}  // namespace

void start_reaping() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        reap_round();
      }
    }).detach();
  });
}

namespace {

// Every process of this computer whose mark belongs to `inst`, through its /proc descriptor.
template <typename Visit>
void each_of_instance(std::string_view inst, Visit visit) {
  if (inst.empty() || inst == instance()) return;
  const std::string prefix = std::string(inst) + ".";
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    posix::UniqueFd dir(::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.ok()) continue;
    auto st = stat_of(dir.get());
    if (!st || gone(st->state)) continue;
    auto mark = mark_of(dir.get());
    if (!mark || !mark->starts_with(prefix)) continue;
    if (!visit(dir.get(), *st)) break;
  }
  ::closedir(d);
}

}  // namespace

std::size_t signal_instance(std::string_view inst, int sig) {
  std::unordered_set<pid_t> groups;
  each_of_instance(inst, [&](int dir, const Stat& st) {
    if (send_signal(dir, sig) == 0) groups.insert(st.pgrp);
    return true;
  });
  return groups.size();
}

bool instance_alive(std::string_view inst) {
  bool any = false;
  each_of_instance(inst, [&](int, const Stat&) {
    any = true;
    return false;
  });
  return any;
}

namespace {

boost::asio::awaitable<void> until_none_left(std::shared_ptr<Owner> owner) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (owner->any_left()) {
    timer.expires_after(std::chrono::milliseconds(50));
    auto tick = timer.async_wait(boost::asio::use_awaitable);
    co_await std::move(tick);
  }
}

}  // namespace

boost::asio::awaitable<void> terminate(std::shared_ptr<Owner> owner, std::optional<pid_t> group,
                                       std::chrono::milliseconds grace, std::shared_ptr<rt::Clock> clock) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto both = [&](int sig) {
    if (group && *group > 1) ::killpg(*group, sig);
    owner->signal(sig);
  };
  both(SIGTERM);
  if (!clock) clock = rt::system_clock();
  auto race = until_none_left(owner) || clock->sleep(grace);
  co_await std::move(race);
  both(SIGKILL);
  owner->end();
}

}  // namespace proc
