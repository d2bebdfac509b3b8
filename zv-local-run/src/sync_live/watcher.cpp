// The inotify watcher: a watch per directory, new and moved-in directories watched with
// everything below them, removed ones forgotten; lost events become one full rescan.

#include "sync_live/watcher.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "logging/log.h"

namespace sync_live {

namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_DELETE_SELF |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW;

}  // namespace

struct Watches {
  struct Dir {
    std::string path;
    bool recursive = true;
  };
  int fd;
  std::unordered_map<int, Dir> dirs;  // watch descriptor → absolute directory
  bool warned = false;
  std::vector<int>* added = nullptr;  // while one folder of several is being added

  // False when the watch limit (or another failure) refused a watch.
  bool add_tree(const std::string& dir, bool recursive = true) {
    const int wd = ::inotify_add_watch(fd, dir.c_str(), kMask);
    if (wd < 0) return errno == ENOENT || errno == ENOTDIR;
    dirs[wd] = Dir{dir, recursive};
    if (added) added->push_back(wd);
    if (!recursive) return true;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return true;
    std::vector<std::string> subs;
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      const std::string p = dir + "/" + e->d_name;
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct ::stat st{};
        is_dir = ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (is_dir) subs.push_back(p);
    }
    ::closedir(d);
    bool ok = true;
    for (const auto& s : subs) ok = add_tree(s) && ok;
    return ok;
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
  auto watches = std::make_shared<Watches>(Watches{fd, {}});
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
  auto watches = std::make_shared<Watches>(Watches{fd, {}});
  for (const auto& f : folders) {
    struct ::stat st{};
    if (::stat(f.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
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
          if (ev->mask & IN_IGNORED) {
            watches->dirs.erase(dir);
            continue;
          }
          if (ev->mask & IN_DELETE_SELF) continue;
          if (ev->len == 0) continue;
          const std::string path = dir->second.path + "/" + ev->name;
          if (dir->second.recursive && (ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO))) {
            if (!watches->add_tree(path)) lost();
          }
          if (!paths.send(path)) return;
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

Watcher::~Watcher() {
  stop();
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

}  // namespace sync_live
