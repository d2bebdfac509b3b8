// The inotify watcher: a watch per directory, new and moved-in directories watched with
// everything below them, removed ones forgotten; lost events become one full rescan. A folder
// that does not exist yet is watched for from the folder above it and watched once it appears.

#include "sync_live/watcher.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <fcntl.h>

#include "posix/tree_walk.h"

#include "logging/log.h"
#include "rt/once_cell.h"
#include "rt/runtime.h"

namespace sync_live {

namespace {

// Entries of new folders told one by one at most; more make one full rescan instead.
constexpr std::size_t kAnnounced = 4096;

constexpr std::uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_DELETE_SELF |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW;

}  // namespace

struct Watches {
  struct Dir {
    std::string path;
    bool recursive = true;
    bool stepping = false;  // watched only on the way to a folder that does not exist yet
  };
  int fd;
  std::unordered_map<int, Dir> dirs;  // watch descriptor → absolute directory
  bool warned = false;
  mutable std::mutex unwatched_m;
  std::vector<std::filesystem::path> unwatched;  // trees a refused watch left partly unseen

  void refused(const std::string& top) {
    std::lock_guard lock(unwatched_m);
    if (std::find(unwatched.begin(), unwatched.end(), top) == unwatched.end()) unwatched.emplace_back(top);
  }
  bool any_refused() const {
    std::lock_guard lock(unwatched_m);
    return !unwatched.empty();
  }
  std::vector<int>* added = nullptr;  // while one folder of several is being added
  // Folders that did not exist when they were asked for: watched from above until they appear,
  // and again from above when they are removed.
  struct Late {
    WatchedFolder folder;
    bool watched = false;
  };
  std::vector<Late> late;

  // False when the watch limit (or another failure) refused a watch. Folders are taken from a
  // worklist, never by recursion, so a tree of any depth is watched as far as paths can name it.
  // With `found`, what the new folders already hold is added to it: what was made in a folder
  // before its watch began would otherwise never be told.
  bool add_tree(const std::string& top, bool recursive = true, std::vector<std::string>* found = nullptr) {
    std::vector<std::pair<std::string, bool>> work{{top, recursive}};
    bool ok = true;
    while (!work.empty()) {
      auto [dir, deep] = std::move(work.back());
      work.pop_back();
      if (dir.size() >= PATH_MAX) {
        ok = false;  // deeper than a path can name: its events are lost, a rescan finds it
        continue;
      }
      const int wd = ::inotify_add_watch(fd, dir.c_str(), kMask);
      if (wd < 0) {
        ok = ok && (errno == ENOENT || errno == ENOTDIR);
        continue;
      }
      Dir& d = dirs[wd];
      // Already watched with what it held then: a folder made in it since has its own event.
      if (deep && d.recursive && !d.stepping && d.path == dir) continue;
      d.recursive = d.path.empty() || d.stepping ? deep : d.recursive || deep;
      d.path = dir;
      d.stepping = false;
      if (added) added->push_back(wd);
      if (!deep) continue;
      DIR* listing = ::opendir(dir.c_str());
      if (!listing) continue;
      while (dirent* e = ::readdir(listing)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        const std::string p = dir + "/" + e->d_name;
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
          struct ::stat st{};
          is_dir = ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_dir) work.emplace_back(p, true);
        if (found && found->size() <= kAnnounced) found->push_back(p);
      }
      ::closedir(listing);
    }
    if (!ok) refused(top);
    return ok;
  }

  // Watches the late folder when it exists; else its nearest existing folder (a few levels up
  // at most), silently, so that each folder on the way is watched as it appears and the late
  // folder with it. True when the late folder itself is now watched.
  bool settle(Late& l, std::vector<std::string>* found = nullptr) {
    static constexpr int kClimb = 4;
    const std::string target = l.folder.path.string();
    for (;;) {
      std::string at = target;
      int climb = 0;
      struct ::stat st{};
      while (::stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        const auto slash = at.rfind('/');
        if (slash == std::string::npos || slash == 0 || ++climb > kClimb) return false;
        at.resize(slash);
      }
      if (at == target) {
        if (found) found->push_back(target);
        add_tree(target, l.folder.recursive, found);
        return l.watched = true;
      }
      const int wd = ::inotify_add_watch(fd, at.c_str(), kMask);
      if (wd < 0) {
        refused(target);
        return false;
      }
      dirs.try_emplace(wd, Dir{at, false, true});
      // The next folder on the way may have appeared before the watch: look again.
      const std::string next = target.substr(0, target.find('/', at.size() + 1));
      if (::stat(next.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return false;
    }
  }

  // A folder that appeared at `path`: the late folders at or below it that are not watched
  // are settled again; what they hold goes to `found`.
  void appeared(const std::string& path, std::vector<std::string>& found) {
    for (Late& l : late) {
      const std::string t = l.folder.path.string();
      const bool below = t == path || (t.size() > path.size() && t.starts_with(path) && t[path.size()] == '/');
      if (!l.watched && below) settle(l, &found);
    }
  }

  // A watch that ended: a late folder removed is watched for from above again (or at once,
  // when it was made again meanwhile, with what it holds to `found`).
  void ended(const std::string& path, std::vector<std::string>& found) {
    for (Late& l : late) {
      if (l.watched && l.folder.path.string() == path) {
        l.watched = false;
        settle(l, &found);
      }
    }
  }
};

std::unique_ptr<Watcher> start_watcher(const std::filesystem::path& root, rt::Sender<std::string> paths) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    logging::warn("sync", std::string("file watcher not started: ") + std::strerror(errno));
    return nullptr;
  }
  auto w = std::unique_ptr<Watcher>(new Watcher());
  w->fd_ = fd;
  auto watches = std::make_shared<Watches>();
  watches->fd = fd;
  w->watches_ = watches;
  const std::string top = root.string();
  if (::inotify_add_watch(fd, top.c_str(), kMask) < 0) {
    logging::warn("sync", std::string("file watcher not started: ") + std::strerror(errno));
    return nullptr;  // the destructor closes the descriptor
  }
  w->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto lost = [watches, paths]() {
    if (!watches->warned) {
      logging::warn("sync", "live: file events lost, scanning the whole folder");
      watches->warned = true;
    }
    paths.send(kRescanAll);
  };
  if (!watches->add_tree(top)) lost();
  w->run(watches, paths, lost);
  return w;
}

std::unique_ptr<Watcher> start_watchers(const std::vector<WatchedFolder>& folders, rt::Sender<std::string> paths) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  auto w = std::unique_ptr<Watcher>(new Watcher());
  w->fd_ = fd;
  w->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto watches = std::make_shared<Watches>();
  watches->fd = fd;
  w->watches_ = watches;
  for (const auto& f : folders) {
    struct ::stat st{};
    if (::stat(f.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      // Watched from a folder above until it appears.
      if (f.path.is_absolute()) {
        watches->late.push_back({f, false});
        watches->settle(watches->late.back());
      }
      continue;
    }
    std::vector<int> added;
    watches->added = &added;
    const bool whole = watches->add_tree(f.path.string(), f.recursive);
    watches->added = nullptr;
    if (!whole) {
      // Over the watch limit: the folder is left out rather than half watched.
      for (int wd : added) {
        ::inotify_rm_watch(fd, wd);
        watches->dirs.erase(wd);
      }
    }
  }
  w->run(watches, paths, [paths] { paths.send(kRescanAll); });
  return w;
}

void Watcher::run(std::shared_ptr<Watches> watches, rt::Sender<std::string> paths, std::function<void()> lost) {
  const int wake = wake_;
  thread_ = std::thread([watches, paths, wake, lost] {
    alignas(inotify_event) char buf[64 * 1024];
    pollfd fds[2] = {{watches->fd, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      for (;;) {
        const ssize_t n = ::read(watches->fd, buf, sizeof buf);
        if (n <= 0) break;
        for (char* p = buf; p < buf + n;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          p += sizeof(inotify_event) + ev->len;
          if (ev->mask & IN_Q_OVERFLOW) {
            lost();
            continue;
          }
          auto dir = watches->dirs.find(ev->wd);
          if (dir == watches->dirs.end()) continue;
          std::vector<std::string> found;
          auto tell = [&]() {
            if (found.size() > kAnnounced) {
              lost();
              return true;
            }
            for (const auto& f : found) {
              if (!paths.send(f)) return false;
            }
            return true;
          };
          const bool refused_before = watches->any_refused();
          // A late folder that could not be watched when it appeared is as good as lost events.
          auto refused_now = [&] {
            if (!refused_before && watches->any_refused()) lost();
          };
          if (ev->mask & IN_IGNORED) {
            const std::string gone = dir->second.path;
            watches->dirs.erase(dir);
            if (!watches->late.empty()) watches->ended(gone, found);
            refused_now();
            if (!tell()) return;
            continue;
          }
          if (ev->mask & IN_DELETE_SELF) continue;
          if (ev->len == 0) continue;
          const std::string path = dir->second.path + "/" + ev->name;
          const bool stepping = dir->second.stepping;
          const bool recursive = dir->second.recursive;
          if ((ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO))) {
            bool lost_told = false;
            if (recursive && !stepping && !watches->add_tree(path, true, &found)) {
              lost();
              lost_told = true;
            }
            if (!watches->late.empty()) {
              watches->appeared(path, found);
              if (!lost_told) refused_now();
            }
          }
          if (!stepping && !paths.send(path)) return;
          if (!tell()) return;
          continue;
        }
      }
    }
  });
}

void Watcher::stop() {
  if (wake_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
}

std::vector<std::filesystem::path> Watcher::unwatched() const {
  if (!watches_) return {};
  std::lock_guard lock(watches_->unwatched_m);
  return watches_->unwatched;
}

std::uint64_t look_over(const std::vector<std::filesystem::path>& folders) {
  // Entries are mixed in by a sum, so the order the system lists them in does not matter.
  std::uint64_t sum = 0;
  auto mix = [](std::uint64_t h, std::uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  };
  for (const auto& folder : folders) {
    const std::uint64_t base = std::hash<std::string>{}(folder.string());
    posix::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.ok()) {
      sum += mix(base, static_cast<std::uint64_t>(errno));
      continue;
    }
    posix::TreeWalk walk(std::move(fd));
    for (;;) {
      auto next = walk.next();
      if (!next) {
        if (posix::is_way_lost(next.error())) break;
        continue;
      }
      if (!*next) break;
      const auto& e = **next;
      struct ::stat st{};
      std::uint64_t h = mix(base, std::hash<std::string_view>{}(e.rel));
      if (::fstatat(e.dir, std::string(e.name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        for (auto v : {std::uint64_t(st.st_ino), std::uint64_t(st.st_size), std::uint64_t(st.st_mtim.tv_sec),
                       std::uint64_t(st.st_mtim.tv_nsec), std::uint64_t(st.st_ctim.tv_sec),
                       std::uint64_t(st.st_ctim.tv_nsec)}) {
          h = mix(h, v);
        }
      }
      sum += h;
    }
  }
  return sum;
}

void end_watcher(std::unique_ptr<Watcher> watcher) {
  if (!watcher || rt::Runtime::current_if_any() == nullptr) return;
  (void)rt::start_blocking([gone = std::move(watcher)] { return true; });
}

Watcher::~Watcher() {
  stop();
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

}  // namespace sync_live
