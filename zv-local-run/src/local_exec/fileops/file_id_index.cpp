// The folder trees of the file identity index: each folder keeps its listing with the identity
// and change time it had then, and is listed again only when they moved (a name made, removed
// or renamed in it moves the change time, and no user can set it back).

#include "local_exec/fileops/file_id_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "posix/unique_fd.h"

namespace fs = std::filesystem;

namespace exec {
namespace {

struct IdHash {
  std::size_t operator()(const FileId& id) const {
    return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.first) * 0x9E3779B97F4A7C15ull ^
                                      static_cast<std::uint64_t>(id.second));
  }
};

std::atomic<std::int64_t> g_racy_ns{2'000'000'000};
std::atomic<std::uint64_t> g_listings{0};

std::int64_t ns(const struct ::timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

struct Tree;

struct Dir {
  Tree* tree = nullptr;
  std::string path;
  FileId id{};
  std::int64_t ctime = 0;
  bool listed = false;   // the listing is that of `ctime`, which was not too recent to trust
  bool partial = false;  // the listing stopped at the budget
  std::vector<FileId> files;
  std::vector<std::pair<std::string, std::unique_ptr<Dir>>> subdirs;
};

struct Tree {
  std::string path;
  std::optional<FileId> file;  // the path is a regular file itself
  std::unique_ptr<Dir> root;
  std::size_t entries = 0;  // indexed below it, against the budget
  std::uint64_t used = 0;   // when it was last refreshed, for forgetting the oldest
};

struct Holder {
  Tree* tree;
  const Dir* dir;  // null for a tree that is a file itself
  std::string name;
};

}  // namespace

struct FileIdIndex::Impl {
  std::size_t budget = 0;
  std::size_t max_trees = 1;
  mutable std::mutex m;
  std::unordered_map<std::string, std::unique_ptr<Tree>> trees;
  std::unordered_multimap<FileId, Holder, IdHash> ids;
  std::uint64_t clock = 0;

  Tree& tree(const std::string& path) {
    auto& slot = trees[path];
    if (!slot) {
      slot = std::make_unique<Tree>();
      slot->path = path;
    }
    slot->used = ++clock;
    return *slot;
  }

  void forget_oldest() {
    while (trees.size() > max_trees) {
      auto oldest = std::min_element(trees.begin(), trees.end(),
                                     [](const auto& a, const auto& b) { return a.second->used < b.second->used; });
      drop_file(*oldest->second);
      drop_root(*oldest->second);
      trees.erase(oldest);
    }
  }

  void forget(const FileId& id, const Tree* tree, const Dir* dir) {
    auto [it, end] = ids.equal_range(id);
    for (; it != end; ++it) {
      if (it->second.tree == tree && it->second.dir == dir) {
        ids.erase(it);
        return;
      }
    }
  }

  void drop_file(Tree& t) {
    if (t.file) forget(*t.file, &t, nullptr);
    t.file.reset();
  }

  // Forgets what the folder held; the records below it are freed one by one, never by a
  // recursion as deep as the tree.
  void clear(Dir& top) {
    std::vector<std::unique_ptr<Dir>> gone;
    std::vector<Dir*> todo{&top};
    while (!todo.empty()) {
      Dir* d = todo.back();
      todo.pop_back();
      for (const FileId& id : d->files) forget(id, d->tree, d);
      d->tree->entries -= std::min(d->tree->entries, d->files.size() + d->subdirs.size());
      d->files.clear();
      for (auto& [name, sub] : d->subdirs) {
        todo.push_back(sub.get());
        gone.push_back(std::move(sub));
      }
      d->subdirs.clear();
      d->listed = false;
      d->partial = false;
    }
  }

  void drop_root(Tree& t) {
    if (!t.root) return;
    clear(*t.root);
    t.root.reset();
  }

  bool refresh(Tree& t) {
    struct ::stat st{};
    if (::lstat(t.path.c_str(), &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
      drop_file(t);
      drop_root(t);
      return true;
    }
    if (S_ISREG(st.st_mode)) {
      drop_root(t);
      const FileId id{st.st_dev, st.st_ino};
      if (t.file != id) {
        drop_file(t);
        t.file = id;
        ids.emplace(id, Holder{&t, nullptr, {}});
      }
      return true;
    }
    drop_file(t);
    if (!t.root) {
      t.root = std::make_unique<Dir>();
      t.root->tree = &t;
      t.root->path = t.path;
    }
    // Breadth first, so that shallow files come first when the budget runs out. A folder is
    // judged by a status call on its name in its parent's descriptor: one name to look up
    // rather than its whole path.
    bool whole = true;
    std::deque<std::pair<Dir*, std::optional<struct ::stat>>> queue;
    queue.emplace_back(t.root.get(), st);
    while (!queue.empty()) {
      auto [d, seen] = std::move(queue.front());
      queue.pop_front();
      judge(*d, seen);
      whole = whole && !d->partial;
      if (d->subdirs.empty()) continue;
      posix::UniqueFd fd(::open(d->path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct ::stat self{};
      const bool held = fd.ok() && ::fstat(fd.get(), &self) == 0 && FileId{self.st_dev, self.st_ino} == d->id;
      for (auto& [name, sub] : d->subdirs) {
        struct ::stat at{};
        // A folder replaced since it was judged: its children are judged by their paths.
        const bool ok = held ? ::fstatat(fd.get(), name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0
                             : ::lstat(sub->path.c_str(), &at) == 0;
        queue.emplace_back(sub.get(), ok ? std::optional(at) : std::nullopt);
      }
    }
    return whole;
  }

  // Lists the folder again unless its identity and change time, as `seen` now, are those of
  // its listing; forgets it when it is gone.
  void judge(Dir& d, const std::optional<struct ::stat>& seen) {
    if (!seen || !S_ISDIR(seen->st_mode)) {
      clear(d);
      return;
    }
    if (d.listed && d.id == FileId{seen->st_dev, seen->st_ino} && d.ctime == ns(seen->st_ctim)) return;
    list(d);
  }

  void list(Dir& d) {
    g_listings.fetch_add(1, std::memory_order_relaxed);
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
    for (const FileId& id : d.files) forget(id, d.tree, &d);
    Tree& t = *d.tree;
    t.entries -= std::min(t.entries, d.files.size() + old.size());
    d.files.clear();
    d.subdirs.clear();
    bool complete = true;
    while (dirent* e = ::readdir(dir)) {
      const std::string_view n(e->d_name);
      if (n == "." || n == "..") continue;
      if (e->d_type == DT_LNK) continue;
      if (t.entries >= budget) {
        complete = false;
        break;
      }
      struct ::stat at{};
      if (::fstatat(::dirfd(dir), e->d_name, &at, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(at.st_mode)) {
        ++t.entries;
        std::unique_ptr<Dir> sub;
        auto was = std::lower_bound(old.begin(), old.end(), n, [](const auto& o, std::string_view name) { return o.first < name; });
        if (was != old.end() && was->first == n) sub = std::move(was->second);
        if (!sub) {
          sub = std::make_unique<Dir>();
          sub->tree = &t;
          sub->path = d.path + "/" + std::string(n);
        }
        d.subdirs.emplace_back(std::string(n), std::move(sub));
      } else if (S_ISREG(at.st_mode)) {
        ++t.entries;
        const FileId id{at.st_dev, at.st_ino};
        d.files.push_back(id);
        ids.emplace(id, Holder{&t, &d, std::string(n)});
      }
    }
    ::closedir(dir);
    for (auto& [name, rec] : old) {
      if (rec) clear(*rec);
    }
    d.id = {st.st_dev, st.st_ino};
    d.ctime = ns(st.st_ctim);
    d.partial = !complete;
    // Seen too close to a change, the listing may miss a name made in the same tick.
    d.listed = complete && d.ctime < ns(now) - g_racy_ns.load();
  }
};

FileIdIndex::FileIdIndex(std::size_t budget, std::size_t max_trees) : impl_(std::make_unique<Impl>()) {
  impl_->budget = budget;
  impl_->max_trees = std::max<std::size_t>(max_trees, 1);
}

FileIdIndex::~FileIdIndex() = default;

bool FileIdIndex::refresh(const fs::path& path) {
  std::lock_guard lock(impl_->m);
  const bool whole = impl_->refresh(impl_->tree(path.native()));
  impl_->forget_oldest();
  return whole;
}

std::vector<FileIdIndex::Name> FileIdIndex::names(FileId id) const {
  std::lock_guard lock(impl_->m);
  std::vector<Name> out;
  auto [it, end] = impl_->ids.equal_range(id);
  for (; it != end; ++it) {
    const Holder& h = it->second;
    out.push_back({fs::path(h.tree->path), h.dir ? fs::path(h.dir->path) / h.name : fs::path(h.tree->path)});
  }
  return out;
}

void FileIdIndex::set_racy_window(std::chrono::nanoseconds window) { g_racy_ns.store(window.count()); }

std::uint64_t FileIdIndex::listings() { return g_listings.load(std::memory_order_relaxed); }

}  // namespace exec
