// The process-group ledger on disk: run directories named after the helper process, one
// three-line record per live group, and the reaping of what ended runs left behind.

#include "pgroup/ledger.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "posix/regular_file.h"
#include "posix/whole_file.h"
#include "proc/lifetimes.h"
#include "unicode/text.h"

namespace pgroup {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> g_opens{0};

constexpr const char* kMarkFile = "mark";

std::uint64_t now_secs() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Files of /proc and of the ledger, which a command of the user's may have replaced: a link,
// a FIFO or a device is never followed, waited on or read.
std::optional<std::string> read_small(const fs::path& p) {
  auto text = posix::read_regular(p, 64 * 1024);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view trimmed(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return unicode::trim(line);
}

}  // namespace

std::optional<std::string> start_time(std::uint32_t pid) {
  auto stat = read_small("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The command name may hold anything, ")" included: the fields start after the last ")".
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 1));
  std::string field;
  // Field 3 (state) is the first after the name; the start time is field 22.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  auto ticks = parse_u64(field);
  long hz = ::sysconf(_SC_CLK_TCK);
  if (!ticks || hz <= 0) return std::nullopt;
  auto rate = static_cast<std::uint64_t>(hz);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%llu.%06llu", static_cast<unsigned long long>(*ticks / rate),
                static_cast<unsigned long long>((*ticks % rate) * 1'000'000 / rate));
  return std::string(buf);
}

std::optional<std::string> boot_identity() {
  auto id = read_small("/proc/sys/kernel/random/boot_id");
  if (!id || !unicode::is_utf8(*id)) return std::nullopt;
  std::string t(unicode::trim(*id));
  if (t.empty()) return std::nullopt;
  return t;
}

int lock_dir(const fs::path& dir) {
  int fd = ::open((dir / ".lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd < 0) return -1;
  struct ::stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::expected<Ledger, IoError> Ledger::open(const fs::path& root) {
  std::string start = start_time(static_cast<std::uint32_t>(::getpid())).value_or(std::to_string(now_secs()));
  for (char& c : start) {
    if (c == '.') c = '_';
  }
  std::string name = std::to_string(::getpid()) + "-" + start;
  if (std::uint64_t n = g_opens.fetch_add(1); n > 0) name += "-" + std::to_string(n);
  Ledger l;
  l.root_ = root;
  l.dir_ = root / name;
  std::error_code ec;
  fs::create_directories(l.dir_, ec);
  if (ec) return std::unexpected(IoError{ec, ec.message()});
  l.lock_ = lock_dir(l.dir_);
  if (l.lock_ < 0) {
    return std::unexpected(IoError{std::make_error_code(std::errc::resource_unavailable_try_again),
                                   "the exec-pgroups directory lock is held"});
  }
  l.boot_ = boot_identity();
  // What every child of this run carries, for a later run to find them by.
  posix::write_whole(l.dir_ / kMarkFile, proc::instance() + "\n" + l.boot_.value_or("") + "\n");
  return l;
}

Ledger::Ledger(Ledger&& o) noexcept
    : root_(std::move(o.root_)), dir_(std::move(o.dir_)), boot_(std::move(o.boot_)), lock_(o.lock_) {
  o.lock_ = -1;
}

Ledger& Ledger::operator=(Ledger&& o) noexcept {
  if (this != &o) {
    if (lock_ >= 0) ::close(lock_);
    root_ = std::move(o.root_);
    dir_ = std::move(o.dir_);
    boot_ = std::move(o.boot_);
    lock_ = o.lock_;
    o.lock_ = -1;
  }
  return *this;
}

Ledger::~Ledger() {
  if (lock_ >= 0) ::close(lock_);
}

std::optional<fs::path> Ledger::track(std::uint32_t pgid) const {
  auto started = start_time(pgid);
  if (!started) return std::nullopt;
  fs::path path = dir_ / std::to_string(pgid);
  const std::string text = boot_.value_or("") + '\n' + *started + '\n' + std::to_string(now_secs()) + '\n';
  if (!posix::write_whole(path, text)) return std::nullopt;
  return path;
}

std::size_t Ledger::reap_others(std::chrono::milliseconds grace) const {
  std::error_code ec;
  fs::directory_iterator runs(root_, ec);
  if (ec) return 0;
  // A run's processes are found by the mark each of them carries, never by a recorded number
  // alone: a number may belong to a stranger's group by now.
  std::vector<std::string> ended;
  std::size_t signalled = 0;
  for (const auto& run : runs) {
    std::error_code e;
    // A link is not a run's folder: nothing is locked or read through it.
    if (run.path() == dir_ || run.symlink_status(e).type() != fs::file_type::directory) continue;
    int lock = lock_dir(run.path());
    if (lock < 0) continue;  // its run is alive
    auto mark = read_small(run.path() / kMarkFile);
    std::string_view text = mark ? std::string_view(*mark) : std::string_view();
    const auto nl = text.find('\n');
    const std::string_view inst = trimmed(text.substr(0, nl));
    const std::string_view boot = nl == std::string_view::npos ? std::string_view() : trimmed(text.substr(nl + 1));
    if (boot_ && !inst.empty() && boot == *boot_ && unicode::is_utf8(inst) && inst != proc::instance()) {
      signalled += proc::signal_instance(inst, SIGTERM);
      ended.emplace_back(inst);
    }
    fs::remove_all(run.path(), e);
    ::close(lock);
  }
  if (signalled == 0) return 0;
  auto any_alive = [&] {
    for (const auto& inst : ended) {
      if (proc::instance_alive(inst)) return true;
    }
    return false;
  };
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline && any_alive()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (const auto& inst : ended) proc::signal_instance(inst, SIGKILL);
  return signalled;
}

namespace {

std::mutex g_install_m;
std::atomic<const Ledger*> g_installed{nullptr};

}  // namespace

std::expected<void, IoError> install(const fs::path& root) {
  if (g_installed.load() != nullptr) return {};
  auto opened = Ledger::open(root);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::lock_guard lock(g_install_m);
  if (g_installed.load() == nullptr) {
    // Lives as long as the process: the lock must be held until it exits.
    g_installed.store(new Ledger(std::move(*opened)));
  }
  return {};
}

const Ledger* installed() { return g_installed.load(); }

std::size_t reap_others(std::chrono::milliseconds grace) {
  const Ledger* l = installed();
  return l ? l->reap_others(grace) : 0;
}

Tracked& Tracked::operator=(Tracked&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::move(o.path_);
    o.path_.reset();
  }
  return *this;
}

void Tracked::remove() {
  if (!path_) return;
  std::error_code ec;
  fs::remove(*path_, ec);
  path_.reset();
}

Tracked track(std::uint32_t pgid) {
  const Ledger* l = installed();
  return Tracked(l ? l->track(pgid) : std::nullopt);
}

}  // namespace pgroup
