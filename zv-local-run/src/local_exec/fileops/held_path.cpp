// Resolved paths used through directory handles: the descent from their root, the check of
// what was opened, and the write through a temporary renamed within the held directory.

#include "local_exec/fileops/held_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <random>
#include <vector>

#include "local_exec/fileops/file_id_index.h"
#include "local_exec/fileops/op_args.h"
#include "local_exec/policy/path_parts.h"
#include "posix/dir_descent.h"
#include "posix/regular_file.h"

namespace fs = std::filesystem;
using local_exec::OpError;

namespace exec {
namespace {

constexpr auto fail = exec::op_fail;

std::error_code sys(int err) { return std::error_code(err, std::system_category()); }

std::unexpected<OpError> not_inside() { return fail("path_denied", "路径不在授权目录内"); }

std::error_code write_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string temp_name(const std::string& target) {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
  return "." + target + ".zv-tmp-" + suffix;
}

// Writes over the file that `seen` described, opened again without following a link: a file
// swapped in since is left alone.
std::error_code write_in_place(int dir, const std::string& name, std::string_view content, const struct ::stat& seen) {
  posix::UniqueFd fd(::openat(dir, name.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return sys(errno);
  struct ::stat st{};
  if (::fstat(fd.get(), &st) != 0) return sys(errno);
  if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) return sys(EBUSY);
  if (S_ISREG(st.st_mode)) {
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    if (::ftruncate(fd.get(), 0) != 0) return sys(errno);
  }
  return write_fd(fd.get(), content);
}

// A regular file of one name (or none yet) is replaced by a temporary in the held directory,
// flushed and renamed over the name; a file of several names, which all lie in the roots, and
// a special file are written in place (opened without blocking, so a pipe without a reader
// fails), and so is a file in a folder that takes no new entries.
std::error_code replace_at(int dir, const std::string& name, const struct ::stat* existing, std::string_view content) {
  if (existing && (!S_ISREG(existing->st_mode) || existing->st_nlink > 1)) {
    return write_in_place(dir, name, content, *existing);
  }
  const std::string tmp = temp_name(name);
  posix::UniqueFd fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.ok()) {
    if (existing && (errno == EACCES || errno == EPERM)) return write_in_place(dir, name, content, *existing);
    return sys(errno);
  }
  auto cleanup = [&](std::error_code ec) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return ec;
  };
  if (auto ec = write_fd(fd.get(), content)) return cleanup(ec);
  if (existing && ::fchmod(fd.get(), existing->st_mode & 07777) != 0) return cleanup(sys(errno));
  if (::fsync(fd.get()) != 0) return cleanup(sys(errno));
  if (::close(fd.release()) != 0) return cleanup(sys(errno));
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) return cleanup(sys(errno));
  return {};
}

FileIdIndex& roots_index() {
  // A few sessions' projects at a time.
  static FileIdIndex index(kNamesBudget, 16);
  return index;
}

// How many of `names` are names of the file of `st` now, each reached from its root (one of
// `outer`) through folders alone, no link on the way; each distinct name counts once, and the
// count stops at the file's link count.
std::size_t confirmed_names(const std::vector<const fs::path*>& outer, std::vector<FileIdIndex::Name> names,
                            const struct ::stat& st) {
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  names.erase(std::unique(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.path == b.path; }),
              names.end());
  std::vector<std::optional<posix::UniqueFd>> tops(outer.size());
  std::size_t found = 0;
  for (const FileIdIndex::Name& name : names) {
    if (found >= st.st_nlink) break;
    const std::string& tree = name.tree.native();
    const std::string& path = name.path.native();
    const auto root = std::find_if(outer.begin(), outer.end(), [&](const fs::path* r) { return r->native() == tree; });
    if (root == outer.end() || path.size() <= tree.size() + 1 || path.compare(0, tree.size(), tree) != 0 ||
        path[tree.size()] != '/') {
      continue;
    }
    auto& top = tops[static_cast<std::size_t>(root - outer.begin())];
    if (!top) top.emplace(::open(tree.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top->ok()) continue;
    posix::UniqueFd at = posix::open_beneath(top->get(), std::string_view(path).substr(tree.size() + 1),
                                             O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct ::stat now{};
    found += at.ok() && ::fstat(at.get(), &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == st.st_dev &&
             now.st_ino == st.st_ino;
  }
  return found;
}

}  // namespace

bool is_root(const local_exec::Roots& roots, const fs::path& p) {
  for (const auto& r : roots.roots()) {
    if (policy::same_path(r, p)) return true;
  }
  return false;
}

std::expected<HeldParent, OpError> hold_parent(const local_exec::Roots& roots, const fs::path& path, bool create,
                                               std::string_view noun) {
  const fs::path parent = path.parent_path();
  const std::string name = path.filename().string();
  if (parent.empty() || name.empty() || parent == path) return not_inside();
  const fs::path* root = nullptr;
  for (const auto& r : roots.roots()) {
    if (policy::path_starts_with(parent, r) && (!root || policy::components(r).size() > policy::components(*root).size())) {
      root = &r;
    }
  }
  if (!root) return not_inside();
  const auto all = policy::components(parent);
  std::string rel;
  for (std::size_t i = policy::components(*root).size(); i < all.size(); ++i) {
    if (!rel.empty()) rel += '/';
    rel += all[i];
  }
  posix::UniqueFd root_fd = posix::open_dir(*root);
  if (!root_fd.ok()) return std::unexpected(io_err(sys(errno), noun));
  auto d = posix::descend(root_fd, rel, create);
  if (!d) {
    if (d.error() == posix::DescentStop::Link) return not_inside();
    return std::unexpected(io_err(sys(ENOTDIR), noun));
  }
  if (!d->complete) return std::unexpected(io_err(sys(ENOENT), noun));
  // A folder renamed since the resolution is judged where it is now.
  if (auto now = posix::fd_path(d->dir.get()); now && !policy::same_path(*now, parent)) {
    const auto& guard = roots.guard();
    const bool sensitive = guard && guard->mode() != local_exec::SensitiveMode::Allow &&
                           policy::match_sensitive(guard->entries(), *now / name);
    if (!roots.contains(*now) || sensitive) return not_inside();
  }
  return HeldParent{std::move(d->dir), parent, name};
}

std::expected<OpenedFile, OpError> open_regular(const local_exec::Roots& roots, SensitiveLinks& links,
                                                const fs::path& path, std::uint64_t cap) {
  if (is_root(roots, path)) return fail("not_found", "不是文件");
  auto held = hold_parent(roots, path, false, "文件");
  if (!held) return std::unexpected(held.error());
  struct ::stat before{};
  if (!posix::lstat_at(held->dir.get(), held->name, before)) return std::unexpected(io_err(sys(errno), "文件"));
  if (S_ISLNK(before.st_mode)) return not_inside();
  if (!S_ISREG(before.st_mode)) return fail("not_found", "不是文件");
  auto f = posix::open_regular_at(held->dir.get(), held->name.c_str());
  if (!f) {
    struct ::stat now{};
    // Swapped for a link since the look: refused like any link on the way.
    if (posix::is_not_regular(f.error()) && posix::lstat_at(held->dir.get(), held->name, now) && S_ISLNK(now.st_mode)) {
      return not_inside();
    }
    if (posix::is_not_regular(f.error())) return fail("not_found", "不是文件");
    return std::unexpected(io_err(f.error(), "文件"));
  }
  if (static_cast<std::uint64_t>(f->st.st_size) > cap) return fail("too_large", "文件太大");
  if (auto ok = links.check(f->st, path); !ok) return std::unexpected(ok.error());
  return OpenedFile{std::move(f->fd), f->st, cap};
}

std::expected<std::string, OpError> read_opened(const OpenedFile& f) {
  const posix::RegularFile file{posix::UniqueFd(::fcntl(f.fd.get(), F_DUPFD_CLOEXEC, 0)), f.st};
  if (!file.fd.ok()) return std::unexpected(io_err(sys(errno), "文件"));
  const std::size_t limit = f.cap > SIZE_MAX - 1 ? SIZE_MAX : static_cast<std::size_t>(f.cap);
  auto bytes = posix::read_bounded(file, limit);
  if (!bytes && bytes.error() == posix::too_large()) return fail("too_large", "文件太大");
  if (!bytes) return std::unexpected(io_err(bytes.error(), "文件"));
  return std::move(*bytes);
}

bool names_inside(const local_exec::Roots& roots, const struct ::stat& st) {
  const auto& all = roots.roots();
  // With "/" among the roots every name there is lies inside them.
  for (const auto& r : all) {
    if (r == r.root_path()) return true;
  }
  // A root inside another is counted with it, so that no name is counted twice.
  std::vector<const fs::path*> outer;
  for (const auto& r : all) {
    const bool nested = std::any_of(all.begin(), all.end(), [&](const fs::path& o) {
      return &o != &r && policy::path_starts_with(r, o) && !policy::same_path(r, o);
    });
    if (!nested) outer.push_back(&r);
  }
  FileIdIndex& index = roots_index();
  // The names last seen are tried first, as they stand now: as many of them still the file's
  // own as it has names leave none outside, whatever else changed since, and spare a pass
  // over every folder of the roots.
  if (confirmed_names(outer, index.names({st.st_dev, st.st_ino}), st) >= st.st_nlink) return true;
  for (const fs::path* r : outer) {
    // Names left unseen count as outside.
    if (!index.refresh(*r)) return false;
  }
  std::size_t found = 0;
  for (const auto& name : index.names({st.st_dev, st.st_ino})) {
    found += std::any_of(outer.begin(), outer.end(), [&](const fs::path* r) { return r->native() == name.tree.native(); });
  }
  return found >= st.st_nlink;
}

std::expected<fs::path, OpError> write_resolved(const local_exec::Roots& roots, SensitiveLinks& links,
                                                const fs::path& path, std::string_view content) {
  if (is_root(roots, path)) return fail("conflict", "目标是目录");
  auto held = hold_parent(roots, path, true, "目录");
  if (!held) return std::unexpected(held.error());
  const fs::path target = held->parent / held->name;
  struct ::stat st{};
  const bool exists = posix::lstat_at(held->dir.get(), held->name, st);
  if (exists) {
    if (S_ISDIR(st.st_mode)) return fail("conflict", "目标是目录");
    // The resolution followed every link there was; this one is newer than the checks.
    if (S_ISLNK(st.st_mode)) return not_inside();
    if (auto ok = links.check(st, target); !ok) return std::unexpected(ok.error());
    // Written in place, a second name outside the roots would change with it.
    if (S_ISREG(st.st_mode) && st.st_nlink > 1 && !names_inside(roots, st)) {
      return fail("path_denied", "文件在授权目录外另有硬链接：" + policy::display(target));
    }
  }
  if (auto ec = replace_at(held->dir.get(), held->name, exists ? &st : nullptr, content)) {
    return std::unexpected(io_err(ec, "文件"));
  }
  return target;
}

}  // namespace exec
