// The identities of the regular files inside the sensitive locations, kept for the helper as a
// whole: each folder is listed again only when its change time moved (a name made, removed or
// renamed in it moves it, and no user can set it back), so an operation that meets a file with
// several names costs one status call per sensitive folder instead of a walk of them all.

#include "local_exec/fileops/sensitive_links.h"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "local_exec/fileops/op_args.h"
#include "local_exec/policy/path_parts.h"
#include "posix/unique_fd.h"

namespace fs = std::filesystem;

namespace exec {
namespace {

using Id = std::pair<dev_t, ino_t>;

struct IdHash {
  std::size_t operator()(const Id& id) const {
    return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.first) * 0x9E3779B97F4A7C15ull ^
                                      static_cast<std::uint64_t>(id.second));
  }
};

std::atomic<std::int64_t> g_racy_ns{2'000'000'000};

std::int64_t ns(const struct ::timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

struct Location;

struct Dir {
  Location* loc = nullptr;
  std::string path;
  Id id{};
  std::int64_t ctime = 0;
  bool listed = false;  // the listing is that of `ctime`, which was not too recent to trust
  std::vector<Id> files;
  std::vector<std::pair<std::string, std::unique_ptr<Dir>>> subdirs;
};

struct Location {
  std::string path;
  std::string name;
  std::optional<Id> file;  // the location is a regular file itself
  std::unique_ptr<Dir> root;
  std::size_t entries = 0;  // indexed below it, against the walk budget
};

struct Holder {
  Location* loc;
  const Dir* dir;  // null for a location that is a file itself
  std::string name;
};

class Index {
 public:
  // Brings the locations of `entries` up to date with the file system.
  void refresh(const std::vector<local_exec::SensitiveEntry>& entries) {
    std::lock_guard lock(m_);
    for (const auto& e : entries) refresh_location(location(e), e.path);
  }

  // The sensitive file of that identity within `entries`, the first of them in their order.
  std::optional<local_exec::SensitiveHit> find(const std::vector<local_exec::SensitiveEntry>& entries, Id id) {
    std::lock_guard lock(m_);
    auto [it, end] = ids_.equal_range(id);
    const Holder* best = nullptr;
    std::size_t best_at = entries.size();
    for (; it != end; ++it) {
      for (std::size_t i = 0; i < best_at; ++i) {
        if (entries[i].path.native() == it->second.loc->path) {
          best = &it->second;
          best_at = i;
          break;
        }
      }
    }
    if (!best) return std::nullopt;
    fs::path p = best->dir ? fs::path(best->dir->path) / best->name : fs::path(best->loc->path);
    return local_exec::SensitiveHit{std::move(p), best->loc->name};
  }

 private:
  Location& location(const local_exec::SensitiveEntry& e) {
    auto& slot = locations_[e.path.native()];
    if (!slot) {
      slot = std::make_unique<Location>();
      slot->path = e.path.native();
      slot->name = std::string(e.name);
    }
    return *slot;
  }

  void forget(const Id& id, const Location* loc, const Dir* dir) {
    auto [it, end] = ids_.equal_range(id);
    for (; it != end; ++it) {
      if (it->second.loc == loc && it->second.dir == dir) {
        ids_.erase(it);
        return;
      }
    }
  }

  void drop_file(Location& loc) {
    if (loc.file) forget(*loc.file, &loc, nullptr);
    loc.file.reset();
  }

  // Forgets what the folder held; the records below it are freed one by one, never by a
  // recursion as deep as the tree.
  void clear(Dir& top) {
    std::vector<std::unique_ptr<Dir>> gone;
    std::vector<Dir*> todo{&top};
    while (!todo.empty()) {
      Dir* d = todo.back();
      todo.pop_back();
      for (const Id& id : d->files) forget(id, d->loc, d);
      d->loc->entries -= std::min(d->loc->entries, d->files.size() + d->subdirs.size());
      d->files.clear();
      for (auto& [name, sub] : d->subdirs) {
        todo.push_back(sub.get());
        gone.push_back(std::move(sub));
      }
      d->subdirs.clear();
      d->listed = false;
    }
  }

  void drop_root(Location& loc) {
    if (!loc.root) return;
    clear(*loc.root);
    loc.root.reset();
  }

  void refresh_location(Location& loc, const fs::path& path) {
    struct ::stat st{};
    if (::lstat(path.c_str(), &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
      drop_file(loc);
      drop_root(loc);
      return;
    }
    if (S_ISREG(st.st_mode)) {
      drop_root(loc);
      const Id id{st.st_dev, st.st_ino};
      if (loc.file != id) {
        drop_file(loc);
        loc.file = id;
        ids_.emplace(id, Holder{&loc, nullptr, {}});
      }
      return;
    }
    drop_file(loc);
    if (!loc.root) {
      loc.root = std::make_unique<Dir>();
      loc.root->loc = &loc;
      loc.root->path = loc.path;
    }
    // Breadth first, so that shallow files come first when the budget runs out. A folder is
    // judged by a status call on its name in its parent's descriptor: one name to look up
    // rather than its whole path.
    std::deque<std::pair<Dir*, std::optional<struct ::stat>>> queue;
    queue.emplace_back(loc.root.get(), st);
    while (!queue.empty()) {
      auto [d, seen] = std::move(queue.front());
      queue.pop_front();
      judge(*d, seen);
      if (d->subdirs.empty()) continue;
      posix::UniqueFd fd(::open(d->path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct ::stat self{};
      const bool held = fd.ok() && ::fstat(fd.get(), &self) == 0 && Id{self.st_dev, self.st_ino} == d->id;
      for (auto& [name, sub] : d->subdirs) {
        struct ::stat at{};
        // A folder replaced since it was judged: its children are judged by their paths.
        const bool ok = held ? ::fstatat(fd.get(), name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0
                             : ::lstat(sub->path.c_str(), &at) == 0;
        queue.emplace_back(sub.get(), ok ? std::optional(at) : std::nullopt);
      }
    }
  }

  // Lists the folder again unless its identity and change time, as `seen` now, are those of
  // its listing; forgets it when it is gone.
  void judge(Dir& d, const std::optional<struct ::stat>& seen) {
    if (!seen || !S_ISDIR(seen->st_mode)) {
      clear(d);
      return;
    }
    if (d.listed && d.id == Id{seen->st_dev, seen->st_ino} && d.ctime == ns(seen->st_ctim)) return;
    list(d);
  }

  void list(Dir& d) {
    struct ::timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    posix::UniqueFd fd(::open(d.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct ::stat st{};
    if (!fd.ok() || ::fstat(fd.get(), &st) != 0) {
      clear(d);
      return;
    }
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) {
      clear(d);
      return;
    }
    fd.release();
    // In name order, so that each folder listed again finds its old record in a few steps.
    std::vector<std::pair<std::string, std::unique_ptr<Dir>>> old = std::move(d.subdirs);
    std::sort(old.begin(), old.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const Id& id : d.files) forget(id, d.loc, &d);
    Location& loc = *d.loc;
    loc.entries -= std::min(loc.entries, d.files.size() + old.size());
    d.files.clear();
    d.subdirs.clear();
    bool complete = true;
    while (dirent* e = ::readdir(dir)) {
      const std::string_view n(e->d_name);
      if (n == "." || n == "..") continue;
      if (e->d_type == DT_LNK) continue;
      if (loc.entries >= SensitiveLinks::kWalkBudget) {
        complete = false;
        break;
      }
      struct ::stat at{};
      if (::fstatat(::dirfd(dir), e->d_name, &at, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(at.st_mode)) {
        ++loc.entries;
        std::unique_ptr<Dir> sub;
        auto was = std::lower_bound(old.begin(), old.end(), n, [](const auto& o, std::string_view name) { return o.first < name; });
        if (was != old.end() && was->first == n) sub = std::move(was->second);
        if (!sub) {
          sub = std::make_unique<Dir>();
          sub->loc = &loc;
          sub->path = d.path + "/" + std::string(n);
        }
        d.subdirs.emplace_back(std::string(n), std::move(sub));
      } else if (S_ISREG(at.st_mode)) {
        ++loc.entries;
        const Id id{at.st_dev, at.st_ino};
        d.files.push_back(id);
        ids_.emplace(id, Holder{&loc, &d, std::string(n)});
      }
    }
    ::closedir(dir);
    for (auto& [name, rec] : old) {
      if (rec) clear(*rec);
    }
    d.id = {st.st_dev, st.st_ino};
    d.ctime = ns(st.st_ctim);
    // Seen too close to a change, the listing may miss a name made in the same tick.
    d.listed = complete && d.ctime < ns(now) - g_racy_ns.load();
  }

  std::mutex m_;
  std::unordered_map<std::string, std::unique_ptr<Location>> locations_;
  std::unordered_multimap<Id, Holder, IdHash> ids_;
};

Index& shared_index() {
  static Index index;
  return index;
}

}  // namespace

void SensitiveLinks::set_racy_window(std::chrono::nanoseconds window) { g_racy_ns.store(window.count()); }

std::optional<local_exec::SensitiveHit> SensitiveLinks::hit(const struct ::stat& st) {
  if (st.st_nlink <= 1 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (!guard_ || guard_->mode() == local_exec::SensitiveMode::Allow) return std::nullopt;
  Index& index = shared_index();
  if (!refreshed_) {
    index.refresh(guard_->entries());
    refreshed_ = true;
  }
  return index.find(guard_->entries(), {st.st_dev, st.st_ino});
}

std::expected<void, local_exec::OpError> SensitiveLinks::check(const struct ::stat& st, const fs::path& shown) {
  auto h = hit(st);
  if (!h) return {};
  if (guard_->mode() == local_exec::SensitiveMode::Confirm && guard_->confirm(h->path, h->name, guard_->op())) return {};
  return op_fail("path_denied", "敏感位置，按本机策略拒绝访问：" + policy::display(shown));
}

}  // namespace exec
