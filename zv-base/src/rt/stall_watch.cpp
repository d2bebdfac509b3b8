// The stall watch: turn stamps on each worker, a monitor thread that samples a stuck worker's
// stack through a signal, and the one line that names each turn past the limit.

#include "rt/stall_watch.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/version.hpp>

#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "rt/hook_slot.h"

static_assert(BOOST_VERSION / 100 == 1081, "the watch's reactor hooks into Boost.Asio 1.81's scheduler");

namespace rt {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t mono_ns() { return Clock::now().time_since_epoch() / std::chrono::nanoseconds(1); }

detail::HookSlot<StallInfo>& stall_hook() {
  static detail::HookSlot<StallInfo> slot([](const StallInfo& s) {
    logging::warn("rt", "event loop stalled",
                  {{"ms", static_cast<long long>(s.length.count())},
                   {"cpu_ms", s.cpu ? std::to_string(s.cpu->count()) : std::string("unknown")},
                   {"waited_ms", static_cast<long long>(s.waited.count())},
                   {"limit_ms", static_cast<long long>(s.limit.count())},
                   {"task", s.task},
                   {"ongoing", s.ongoing},
                   {"stack", s.stack}});
  });
  return slot;
}

void report_stall(const StallInfo& info) { stall_hook().call(info); }

std::atomic<int> g_watches{0};

// The tasks that carry names. The signal handler walks the list on the worker it interrupted,
// so the list is guarded by a flag the handler only tries: a worker stopped while it held the
// flag leaves that one sample unnamed instead of deadlocking.
std::atomic_flag g_names_busy = ATOMIC_FLAG_INIT;
detail::TaskName* g_names = nullptr;

void lock_names() {
  while (g_names_busy.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
}
void unlock_names() { g_names_busy.clear(std::memory_order_release); }

// What the scheduler counts of the thread behind `fd`, in nanoseconds: its time on a core and
// its time waiting on a run queue; nullopt when unknown.
struct Sched {
  std::int64_t cpu = 0;
  std::int64_t delay = 0;
};
std::optional<Sched> sched_of(int fd) {
  if (fd < 0) return std::nullopt;
  char buf[128];
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return std::nullopt;
  Sched out;
  auto [p, ec] = std::from_chars(buf, buf + n, out.cpu);
  if (ec != std::errc{} || p == buf + n || *p != ' ') return std::nullopt;
  auto [q, ec2] = std::from_chars(p + 1, buf + n, out.delay);
  if (ec2 != std::errc{}) return std::nullopt;
  return out;
}

// Now on the clock a thread's start time is kept on, in nanoseconds.
std::int64_t boot_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// When thread `tid` started, on the clock of boot_ns(), rounded down to the kernel's tick; 0
// when unknown, which counts as long ago.
std::int64_t thread_start_ns(pid_t tid) {
  std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return 0;
  // The name in parentheses may hold anything; the fields count from the last ')'. The start
  // time is the twentieth after it.
  const char* p = static_cast<const char*>(::memrchr(buf, ')', static_cast<std::size_t>(n)));
  const char* end = buf + n;
  if (p == nullptr) return 0;
  ++p;
  for (int field = 0; field < 19; ++field) {
    while (p < end && *p == ' ') ++p;
    while (p < end && *p != ' ') ++p;
  }
  while (p < end && *p == ' ') ++p;
  std::int64_t ticks = 0;
  if (std::from_chars(p, end, ticks).ec != std::errc{}) return 0;
  static const long hz = ::sysconf(_SC_CLK_TCK);
  return hz > 0 ? ticks * (1'000'000'000 / hz) : 0;
}

constexpr int kFrames = 24;

// One worker's stamps. `since` is when its current turn began (0 while it waits for events),
// `seq` counts its turns; both are written by the worker alone.
struct Slot {
  std::atomic<std::int64_t> since{0};
  std::atomic<std::uint64_t> seq{0};
  std::atomic<bool> ready{false};
  pthread_t thread{};
  pid_t tid = 0;
  int schedstat = -1;  // the worker's /proc schedstat: its time on a core and waiting for one

  // Set by the monitor: the turn whose stack it wants, and the worker's scheduler counts as
  // they stood before that turn began.
  std::atomic<std::uint64_t> want{0};
  std::atomic<std::uint64_t> base_seq{0};
  std::atomic<std::int64_t> base_cpu{0};
  std::atomic<std::int64_t> base_delay{0};

  // Written by the signal handler on the worker itself.
  std::atomic<std::uint64_t> sampled{0};
  void* frames[kFrames] = {};
  int depth = 0;
  const char* task_file = nullptr;
  unsigned task_line = 0;

  // The monitor's own bookkeeping.
  std::uint64_t seen_seq = 0;
  Sched seen;
  std::uint64_t signalled = 0;
  std::uint64_t told_ongoing = 0;

  // The monitor's last reading and the turn it read then, guarded by the watch's `peers_m`: the
  // base of a turn whose start the monitor never saw, being kept off the cores itself.
  Sched last_look;
  std::uint64_t last_look_seq = 0;
  bool looked = false;
};

thread_local Slot* t_slot = nullptr;

std::string site(const char* file, unsigned line) {
  return file ? std::string(file) + ":" + std::to_string(line) : std::string("none");
}

std::string format_stack(void* const* frames, int depth) {
  std::string out;
  // The first two frames are the handler and the kernel's return path into the worker.
  for (int i = std::min(depth, 2); i < depth; ++i) {
    if (!out.empty()) out += ' ';
    auto addr = reinterpret_cast<std::uintptr_t>(frames[i]);
    Dl_info info{};
    char hex[24];
    if (::dladdr(frames[i], &info) != 0 && info.dli_fname != nullptr) {
      const char* base = std::strrchr(info.dli_fname, '/');
      out += base ? base + 1 : info.dli_fname;
      auto off = addr - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
      auto [end, ec] = std::to_chars(hex, hex + sizeof hex, off, 16);
      out += "+0x";
      out.append(hex, end);
    } else {
      auto [end, ec] = std::to_chars(hex, hex + sizeof hex, addr, 16);
      out += "0x";
      out.append(hex, end);
    }
  }
  return out;
}

int sample_signal() { return SIGRTMIN + 4; }

// Runs on the stuck worker: takes its stack and the name of the task whose strand it is in.
void on_sample(int) {
  int saved = errno;
  Slot* s = t_slot;
  if (s != nullptr) {
    std::uint64_t seq = s->seq.load(std::memory_order_relaxed);
    if (s->want.load(std::memory_order_relaxed) == seq && s->since.load(std::memory_order_relaxed) != 0) {
#if defined(__SANITIZE_THREAD__)
      // The thread checker holds signals back to a point of its choosing and counts the
      // unwinder's work as unsafe there: the name alone has to do.
      s->depth = 0;
#else
      s->depth = ::backtrace(s->frames, kFrames);
#endif
      s->task_file = nullptr;
      s->task_line = 0;
      if (!g_names_busy.test_and_set(std::memory_order_acquire)) {
        // Where strands nest, the newest of their tasks is named.
        for (auto* n = g_names; n != nullptr; n = n->next) {
          if (n->strand->running_in_this_thread()) {
            s->task_file = n->file;
            s->task_line = n->line;
            break;
          }
        }
        unlock_names();
      }
      s->sampled.store(seq, std::memory_order_release);
    }
  }
  errno = saved;
}

void install_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // backtrace() loads the unwinder on its first call; that must not happen in the handler.
    void* warm[2];
    ::backtrace(warm, 2);
    struct sigaction sa {};
    sa.sa_handler = on_sample;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sample_signal(), &sa, nullptr);
  });
}

}  // namespace

StallHook set_stall_hook(StallHook hook) { return stall_hook().set(std::move(hook)); }

std::optional<std::chrono::milliseconds> stall_limit_from_env() {
  const char* v = std::getenv("TANDREL_STALL_MS");
  if (v == nullptr) return std::nullopt;
  long long ms = 0;
  auto [end, ec] = std::from_chars(v, v + std::strlen(v), ms);
  if (ec != std::errc{} || *end != '\0' || ms <= 0) return std::nullopt;
#if defined(__SANITIZE_THREAD__)
  ms *= 10;
#elif defined(__SANITIZE_ADDRESS__)
  ms *= 3;
#endif
  return std::chrono::milliseconds(ms);
}

struct StallWatch::Impl {
  std::int64_t limit_ns;
  std::chrono::milliseconds limit;
  std::vector<Slot> slots;
  std::mutex m;
  std::condition_variable wake;
  bool stopping = false;
  std::thread monitor;

  // The helper's other threads, read on each look: a worker that sleeps in a lock (Asio's own
  // queues, the blocking pool's, the allocator's) while the thread holding it waits for a core
  // is kept by a busy machine, not by work on the loop. `peers_m` guards what follows; nothing
  // is called out under it.
  struct Peer {
    pid_t tid = 0;
    int fd = -1;
    std::int64_t delay = -1;  // at the last look; -1 until a look has read it
    std::int64_t found = 0;   // when the listing found it
    std::int64_t start = 0;   // boot_ns() when it started
  };
  using Delays = std::vector<std::pair<pid_t, std::int64_t>>;
  std::mutex peers_m;
  std::vector<Peer> peers;
  // Per slot: the peers' delays at the last look before its current turn, when that look read
  // them, and that turn.
  std::vector<Delays> peer_base;
  std::vector<std::int64_t> peer_base_at;
  std::vector<std::uint64_t> peer_base_seq;
  // The monitor's own: the peers' delays as the look before this one read them, and when.
  Delays peers_before;
  std::int64_t before_at = 0;
  std::int64_t last_at = 0;
  unsigned looks = 0;

  Impl(std::chrono::milliseconds l, unsigned workers)
      : limit_ns(std::chrono::nanoseconds(l).count()), limit(l), slots(workers), peer_base(workers), peer_base_at(workers, 0), peer_base_seq(workers, 0) {
    // The threads there before the watch count from when they are found.
    last_at = boot_ns();
  }
  ~Impl() {
    for (auto& p : peers) ::close(p.fd);
  }

  // A turn past the limit that is still running after this is reported from the monitor, once:
  // a loop stuck for good would otherwise never say where.
  std::int64_t ongoing_ns() const { return std::max<std::int64_t>(5'000'000'000, 20 * limit_ns); }

  void begin(Slot& s) {
    std::int64_t now = mono_ns();
    end_turn(s, now);
    s.seq.store(s.seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    s.since.store(now, std::memory_order_release);
  }

  void idle(Slot& s) {
    end_turn(s, mono_ns());
    s.since.store(0, std::memory_order_release);
  }

  void end_turn(Slot& s, std::int64_t now) {
    std::int64_t since = s.since.load(std::memory_order_relaxed);
    if (since == 0 || now - since <= limit_ns) return;
    std::uint64_t seq = s.seq.load(std::memory_order_relaxed);
    std::int64_t waited = 0;
    std::int64_t cpu = -1;
    auto sched = sched_of(s.schedstat);
    bool seen = s.base_seq.load(std::memory_order_acquire) == seq;
    if (sched && !seen) {
      std::lock_guard lock(peers_m);
      // The monitor may have seen the turn begin just now.
      seen = s.base_seq.load(std::memory_order_acquire) == seq;
      if (!seen && s.looked && s.last_look_seq < seq) {
        // Read before an earlier turn began: what the worker did in the short turns since
        // counts as computed, the safe side.
        waited = std::max<std::int64_t>(0, sched->delay - s.last_look.delay);
        cpu = std::max<std::int64_t>(0, sched->cpu - s.last_look.cpu);
      }
    }
    if (sched && seen) {
      waited = std::max<std::int64_t>(0, sched->delay - s.base_delay.load(std::memory_order_relaxed));
      cpu = std::max<std::int64_t>(0, sched->cpu - s.base_cpu.load(std::memory_order_relaxed));
    }
    if (cpu >= 0) {
      // What the worker slept through is the machine's as far as a thread of ours waited for a
      // core meanwhile: the one that held the lock the worker slept in.
      const std::int64_t slept = std::max<std::int64_t>(0, now - since - waited - cpu);
      if (slept > 0 && now - since - waited > limit_ns) {
        // The monitor lists the threads every eighth look and may itself have been kept off the
        // cores: a holder that came since would go uncounted. Only a turn past the limit pays.
        scan_peers();
        waited += std::min(slept, peers_waited(s, seq, seen));
      }
    }
    std::int64_t length = now - since - waited;
    if (length <= limit_ns) return;
    auto out = info(s, seq, length, waited, false);
    // Counted from the monitor's look before the turn: at most a look's period too much.
    if (cpu >= 0) out.cpu = std::min(out.length, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(cpu)));
    report_stall(out);
  }

  StallInfo info(const Slot& s, std::uint64_t seq, std::int64_t length, std::int64_t waited, bool ongoing) const {
    StallInfo out;
    out.length = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(length));
    out.waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(waited));
    out.limit = limit;
    out.ongoing = ongoing;
    if (s.sampled.load(std::memory_order_acquire) == seq) {
      out.task = site(s.task_file, s.task_line);
      out.stack = format_stack(s.frames, s.depth);
    } else {
      out.task = "unknown";
    }
    return out;
  }

  // The most any other thread of ours waited for a core since the look before turn `seq` of
  // `s` began, or since the last look when the monitor never saw the turn (`seen` false); 0
  // when unknown.
  std::int64_t peers_waited(const Slot& s, std::uint64_t seq, bool seen) {
    const std::size_t index = static_cast<std::size_t>(&s - slots.data());
    std::lock_guard lock(peers_m);
    if (seen && peer_base_seq[index] != seq) return 0;
    const std::int64_t at = seen ? peer_base_at[index] : last_at;
    std::int64_t most = 0;
    const auto& before = peer_base[index];
    for (const auto& p : peers) {
      if (p.tid == s.tid) continue;
      auto now = sched_of(p.fd);
      if (!now) continue;
      std::optional<std::int64_t> base;
      if (!seen && p.delay >= 0) base = p.delay;
      if (seen) {
        auto b = std::find_if(before.begin(), before.end(), [&](const auto& e) { return e.first == p.tid; });
        if (b != before.end()) base = b->second;
      }
      // One the base look did not read: all its waits count if it started since, only those
      // since it was found if not (what it waited before is nobody's to excuse).
      if (!base) base = p.start > at ? 0 : p.found;
      most = std::max(most, now->delay - *base);
    }
    return most;
  }

  // Opens the schedstat of threads that came since the last scan and closes those of threads
  // gone. The monitor is one too: a worker may sleep in a lock it holds (the allocator's).
  void scan_peers() {
    std::vector<pid_t> tids;
    if (DIR* d = ::opendir("/proc/self/task")) {
      while (dirent* e = ::readdir(d)) {
        pid_t tid = static_cast<pid_t>(std::atol(e->d_name));
        if (tid <= 0) continue;
        tids.push_back(tid);
      }
      ::closedir(d);
    }
    std::lock_guard lock(peers_m);
    std::erase_if(peers, [&](const Peer& p) {
      if (std::find(tids.begin(), tids.end(), p.tid) != tids.end()) return false;
      ::close(p.fd);
      return true;
    });
    for (pid_t tid : tids) {
      if (std::any_of(peers.begin(), peers.end(), [&](const Peer& p) { return p.tid == tid; })) continue;
      std::string path = "/proc/self/task/" + std::to_string(tid) + "/schedstat";
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      peers.push_back({tid, fd, -1, sched_of(fd).value_or(Sched{}).delay, thread_start_ns(tid)});
    }
  }

  void look_at_peers() {
    // Listing the threads costs several times the reads: it is done every eighth look, and a
    // thread it finds late counts its waits from its start when it started since the look.
    if (looks++ % 8 == 0) scan_peers();
    const std::int64_t at = boot_ns();
    std::lock_guard lock(peers_m);
    peers_before.clear();
    for (auto& p : peers) {
      if (p.delay >= 0) peers_before.emplace_back(p.tid, p.delay);
    }
    before_at = last_at;
    last_at = at;
    // One that no longer reads has ended (its id may come back as another thread's): it goes,
    // and a later scan opens whatever thread has its id then.
    std::erase_if(peers, [](Peer& p) {
      auto now = sched_of(p.fd);
      if (now) p.delay = now->delay;
      else ::close(p.fd);
      return !now;
    });
  }

  void watch() {
    const auto period = std::clamp(limit / 4, std::chrono::milliseconds(1), std::chrono::milliseconds(250));
    std::unique_lock lock(m);
    while (!wake.wait_for(lock, period, [this] { return stopping; })) {
      lock.unlock();
      // Read before the workers, so that a turn's base is never later than its slot's own.
      look_at_peers();
      for (Slot& s : slots) {
        if (s.ready.load(std::memory_order_acquire)) look_at(s);
      }
      lock.lock();
    }
  }

  void look_at(Slot& s) {
    auto sched = sched_of(s.schedstat);
    std::uint64_t seq = s.seq.load(std::memory_order_acquire);
    std::int64_t since = s.since.load(std::memory_order_acquire);
    if (seq != s.seen_seq) {
      // The reading of the last look was taken before this turn began: what the worker waited
      // for a core from there on is subtracted from the turn. The peers' base goes in first,
      // under the same lock, so that a turn judged as seen always finds it.
      s.seen_seq = seq;
      const std::size_t index = static_cast<std::size_t>(&s - slots.data());
      std::lock_guard peers_lock(peers_m);
      peer_base[index] = peers_before;
      peer_base_at[index] = before_at;
      peer_base_seq[index] = seq;
      s.base_cpu.store(s.seen.cpu, std::memory_order_relaxed);
      s.base_delay.store(s.seen.delay, std::memory_order_relaxed);
      s.base_seq.store(seq, std::memory_order_release);
    }
    if (sched) {
      s.seen = *sched;
      std::lock_guard peers_lock(peers_m);
      s.last_look = *sched;
      s.last_look_seq = seq;
      s.looked = true;
    }
    if (since == 0) return;
    std::int64_t running = mono_ns() - since;
    // The stack is taken half way: by the time the turn is past the limit it may have ended,
    // and its stack with it. One that ends within the limit is not reported.
    if (running > limit_ns / 2 && s.signalled != seq) {
      s.signalled = seq;
      s.want.store(seq, std::memory_order_relaxed);
      ::pthread_kill(s.thread, sample_signal());
    }
    if (running > ongoing_ns() && s.told_ongoing != seq && s.sampled.load(std::memory_order_acquire) == seq) {
      s.told_ongoing = seq;
      report_stall(info(s, seq, running, 0, true));
    }
  }
};

namespace {

// The reactor the scheduler runs when it has nothing else to do: the time a worker spends in it
// waiting for events is no part of any turn.
class WatchedReactor : public asio::detail::epoll_reactor {
 public:
  WatchedReactor(asio::execution_context& ctx, StallWatch::Impl* watch) : epoll_reactor(ctx), watch_(watch) {}

  void run(long usec, asio::detail::op_queue<asio::detail::scheduler_operation>& ops) override {
    Slot* s = t_slot;
    // A look that does not wait (more handlers are queued) is part of the turn: it costs
    // microseconds, and stamping it would cost each busy turn two more clock reads.
    if (s == nullptr || usec == 0) return epoll_reactor::run(usec, ops);
    watch_->idle(*s);
    epoll_reactor::run(usec, ops);
    watch_->begin(*s);
  }

 private:
  StallWatch::Impl* watch_;
};

}  // namespace

StallWatch::StallWatch(asio::io_context& io, std::chrono::milliseconds limit, unsigned workers)
    : impl_(std::make_unique<Impl>(limit, workers)) {
  install_handler();
  auto* reactor = new WatchedReactor(io, impl_.get());
  asio::add_service<asio::detail::epoll_reactor>(io, reactor);
  // The scheduler runs the reactor from now on, so that an idle worker always waits in it,
  // even before the first timer or socket.
  reactor->init_task();
  g_watches.fetch_add(1);
  impl_->monitor = std::thread([impl = impl_.get()] { impl->watch(); });
}

StallWatch::~StallWatch() { stop(); }

void StallWatch::stop() {
  if (!impl_->monitor.joinable()) return;
  {
    std::lock_guard lock(impl_->m);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->monitor.join();
  g_watches.fetch_sub(1);
}

bool StallWatch::active() { return g_watches.load(std::memory_order_relaxed) > 0; }

void StallWatch::run(asio::io_context& io, unsigned index) {
  Slot& s = impl_->slots.at(index);
  s.thread = ::pthread_self();
  s.tid = static_cast<pid_t>(::gettid());
  s.schedstat = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  s.seen = sched_of(s.schedstat).value_or(Sched{});
  t_slot = &s;
  s.ready.store(true, std::memory_order_release);
  // One handler per call, so that each turn has its own stamps; the waits between are the
  // reactor's, which the watched reactor takes out of the turns.
  impl_->begin(s);
  while (io.run_one()) impl_->begin(s);
  impl_->idle(s);
  s.ready.store(false, std::memory_order_release);
  t_slot = nullptr;
  ::close(s.schedstat);
  s.schedstat = -1;
}

namespace detail {

TaskName::TaskName(const std::source_location& where, const asio::any_io_executor& ex) {
  if (!StallWatch::active()) return;
  const auto* st = ex.target<asio::strand<asio::io_context::executor_type>>();
  if (st == nullptr) return;
  file = where.file_name();
  line = static_cast<unsigned>(where.line());
  strand.emplace(*st);
  lock_names();
  next = g_names;
  if (next) next->prev = this;
  g_names = this;
  linked = true;
  unlock_names();
}

TaskName::~TaskName() {
  if (!linked) return;
  lock_names();
  if (prev) prev->next = next;
  else g_names = next;
  if (next) next->prev = prev;
  unlock_names();
}

}  // namespace detail

}  // namespace rt
