// The helper's private folder: made once with mkdtemp, files in it made new and held, removed
// at exit.

#include "platform/private_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "posix/regular_file.h"
#include "rt/random_id.h"

namespace private_dir {

namespace fs = std::filesystem;

namespace {

std::mutex g_m;
std::optional<fs::path> g_root;
pid_t g_made_by = 0;  // a forked copy that exits leaves its parent's folder alone

std::error_code last_error() { return {errno, std::generic_category()}; }

// A folder as ours are: a real one, ours, closed to everyone else.
bool ours(const struct ::stat& st) { return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0; }

// Still the folder made here: no link, ours, closed to everyone else.
bool intact(const fs::path& p) {
  struct ::stat st {};
  return ::lstat(p.c_str(), &st) == 0 && ours(st);
}

// A folder opened to be held or swept: no link, never waiting on what stands at the name.
posix::UniqueFd open_folder(const fs::path& p) {
  return posix::UniqueFd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

constexpr std::string_view kPrefix = "zv-helper-";

// Whether the folder at `p` is one of ours that no run holds: every run holds a lock on its
// folder for as long as it lives. A process id alone does not tell: seen from a PID namespace
// of its own (a sandbox that shares this temporary folder), every run outside looks gone.
bool ours_and_unheld(const fs::path& p) {
  const posix::UniqueFd fd = open_folder(p);
  struct ::stat st {};
  return fd.ok() && ::fstat(fd.get(), &st) == 0 && ours(st) && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

// The folders of runs that ended without removing theirs (killed, crashed): ours, closed to
// others, real folders, named for a process that no longer exists and held by none. What is in
// them is the dead run's or what a command put there; remove_all follows no link in them.
void sweep_dead(const fs::path& tmp) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(tmp, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kPrefix)) continue;
    const std::size_t dash = name.find('-', kPrefix.size());
    if (dash == std::string::npos || dash == kPrefix.size()) continue;
    pid_t pid = 0;
    bool digits = true;
    for (std::size_t i = kPrefix.size(); i < dash && digits; ++i) {
      digits = name[i] >= '0' && name[i] <= '9' && pid < 100'000'000;
      pid = pid * 10 + (name[i] - '0');
    }
    if (!digits || pid <= 0 || pid == ::getpid()) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    if (!ours_and_unheld(it->path())) continue;
    std::error_code rec;
    fs::remove_all(it->path(), rec);
  }
}

std::optional<fs::path> make_root() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  sweep_dead(tmp);
  // mkdtemp makes the folder new with mode 0700: nothing a command left can stand at its name.
  std::string tmpl = (tmp / (std::string(kPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return std::nullopt;
  // Held until this process ends (the lock goes with its last descriptor), so that no other
  // run takes the folder for a dead one's.
  static posix::UniqueFd held;
  held = open_folder(tmpl);
  if (held.ok()) ::flock(held.get(), LOCK_EX | LOCK_NB);
  static std::once_flag registered;
  // Processes that end through exit() (the test programs) leave nothing either.
  std::call_once(registered, [] { std::atexit(remove); });
  // Named without links on the way, as the sandbox mounts over it.
  fs::path made = fs::canonical(tmpl, ec);
  return ec ? fs::path(tmpl) : made;
}

}  // namespace

std::optional<fs::path> root() {
  std::lock_guard lock(g_m);
  // Made anew rather than trusted when something took it away or changed it.
  if (!g_root || !intact(*g_root) || g_made_by != ::getpid()) {
    g_root = make_root();
    g_made_by = ::getpid();
  }
  return g_root;
}

std::optional<fs::path> folder(std::string_view name) {
  auto r = root();
  if (!r) return std::nullopt;
  fs::path p = *r / std::string(name);
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!intact(p)) return std::nullopt;
  return p;
}

std::expected<posix::UniqueFd, std::error_code> unnamed_file() {
  auto r = root();
  if (!r) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  posix::UniqueFd fd(::open(r->c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd.ok()) return fd;
  // A file system without unnamed files: a new name, removed at once.
  auto held = HeldFile::create("unnamed-" + random_id::uuid_hex());
  if (!held) return std::unexpected(held.error());
  posix::UniqueFd dup(::fcntl(held->fd(), F_DUPFD_CLOEXEC, 0));
  if (!dup.ok()) return std::unexpected(last_error());
  return dup;
}

std::expected<HeldFile, std::error_code> HeldFile::create(std::string_view name) {
  auto r = root();
  if (!r) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  fs::path p = *r / std::string(name);
  posix::UniqueFd fd(::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok()) return std::unexpected(last_error());
  return HeldFile(std::move(p), std::move(fd));
}

HeldFile& HeldFile::operator=(HeldFile&& o) noexcept {
  if (this != &o) {
    if (fd_.ok()) ::unlink(path_.c_str());
    path_ = std::move(o.path_);
    fd_ = std::move(o.fd_);
  }
  return *this;
}

HeldFile::~HeldFile() {
  // Whatever stands at the name now goes, never what a link there leads to.
  if (fd_.ok()) ::unlink(path_.c_str());
}

std::expected<std::string, std::error_code> HeldFile::read(std::size_t limit) const {
  // From its start, however it was written: the copy of the descriptor shares its offset.
  posix::RegularFile file{posix::UniqueFd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0)), {}};
  if (!file.fd.ok() || ::fstat(file.fd.get(), &file.st) != 0 || ::lseek(file.fd.get(), 0, SEEK_SET) != 0) {
    return std::unexpected(last_error());
  }
  return posix::read_bounded(file, limit);
}

void remove() {
  std::lock_guard lock(g_m);
  if (!g_root || g_made_by != ::getpid()) return;
  std::error_code ec;
  // Nothing in it is followed: remove_all takes links as the names they are.
  fs::remove_all(*g_root, ec);
  g_root.reset();
}

}  // namespace private_dir
