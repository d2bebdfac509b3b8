// Exchange-and-judge replacement, move-aside deletion and no-replace moves, with the fallbacks
// for file systems without RENAME_EXCHANGE or RENAME_NOREPLACE.

#include "sync_engine/path_parts.h"
#include "sync_engine/replace.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "posix/regular_file.h"
#include "private_key.h"
#include "sync_engine/conflict_copy.h"
#include "sync_engine/crash_point.h"
#include "sync_engine/hash_file.h"
#include "sync_engine/local_entry.h"

namespace sync_engine {

namespace {

std::atomic<ReplaceHooks*> g_hooks{nullptr};

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

bool unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

void before(int dir, const std::string& name) {
  if (ReplaceHooks* h = g_hooks.load(); h && h->before) h->before(dir, name);
}

int exchange(int a_dir, const std::string& a, int b_dir, const std::string& b) {
  if (ReplaceHooks* h = g_hooks.load(); h && h->no_exchange) {
    errno = EINVAL;
    return -1;
  }
  return ::renameat2(a_dir, a.c_str(), b_dir, b.c_str(), RENAME_EXCHANGE);
}

// A rename that never replaces: RENAME_NOREPLACE, else (a file system without it) a hard link,
// which fails on an existing name as well, and the unlink of the old name.
std::expected<void, std::error_code> rename_noreplace(int old_dir, const std::string& old_name, int new_dir,
                                                      const std::string& new_name) {
  ReplaceHooks* h = g_hooks.load();
  if (!h || !h->no_noreplace) {
    if (::renameat2(old_dir, old_name.c_str(), new_dir, new_name.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (!unsupported(errno)) return std::unexpected(last_error());
  }
  if (::linkat(old_dir, old_name.c_str(), new_dir, new_name.c_str(), 0) != 0) return std::unexpected(last_error());
  if (::unlinkat(old_dir, old_name.c_str(), 0) != 0) return std::unexpected(last_error());
  return {};
}

// Renames the version at `name` to the first free keep name in `to_dir`.
std::expected<std::string, std::error_code> keep_as(int dir, const std::string& name, int to_dir, const KeepName& keep) {
  return keep_under_free_name(keep, [&](const std::string& candidate) { return rename_noreplace(dir, name, to_dir, candidate); });
}

bool same_state(const struct ::stat& a, const struct ::stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Whether what came out is exactly the checked version; a file that cannot be read is not.
bool is_checked(int dir, const std::string& name, const std::string& checked, const KnownDigest* known = nullptr) {
  auto seen = digest_at(dir, name, known);
  return seen && seen->holds(checked);
}

// The checked digest with the stamp of the file it was read from, when there is one.
std::optional<KnownDigest> known_of(const std::string& checked, const FileStamp* stamp) {
  if (!stamp) return std::nullopt;
  return KnownDigest{checked, *stamp};
}

std::string current_at(int dir, const std::string& name) {
  auto cur = digest_at(dir, name);
  return cur ? cur->answer() : std::string();
}

// Undoes a placement: the displaced version at `out_name` returns to `name`, and the new version
// that stood there goes to `out_name` (by an exchange) or is dropped (its bytes are the cloud's).
void put_back(int out_dir, const std::string& out_name, int to, const std::string& name) {
  if (exchange(out_dir, out_name, to, name) == 0) return;
  const std::string dropped = temp_name();
  if (::renameat(to, name.c_str(), to, dropped.c_str()) != 0) return;
  if (rename_noreplace(out_dir, out_name, to, name)) ::unlinkat(to, dropped.c_str(), 0);
}

}  // namespace

void set_replace_hooks(ReplaceHooks* hooks) { g_hooks.store(hooks); }

std::expected<std::string, std::error_code> keep_under_free_name(
    const KeepName& keep, const std::function<std::expected<void, std::error_code>(const std::string&)>& move) {
  for (std::uint32_t n = 1; keep && n <= kCopyNumbers; ++n) {
    std::optional<std::string> candidate = keep(n);
    if (!candidate) continue;
    auto r = move(*candidate);
    if (r) return std::move(*candidate);
    if (r.error() != std::errc::file_exists) return std::unexpected(r.error());
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

std::string NameState::answer() const {
  if (kind == Kind::File) return sha256;
  if (kind == Kind::Directory) return std::string(kDirMarker);
  return {};
}

std::expected<NameState, std::error_code> digest_at(int dir, const std::string& name, const KnownDigest* known) {
  using K = NameState::Kind;
  auto file = posix::open_regular_at(dir, name.c_str());
  if (!file) {
    const std::error_code& err = file.error();
    if (err == std::errc::no_such_file_or_directory) return NameState{K::Nothing};
    if (posix::is_not_regular(err)) {
      struct ::stat st{};
      const bool folder = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      return NameState{folder ? K::Directory : K::Other};
    }
    if (is_local_failure(err.value())) return std::unexpected(err);
    return NameState{K::Other};  // a file we may not read
  }
  const int fd = file->fd.get();
  const struct ::stat& st = file->st;
  if (known && known->stamp.holds(st, true)) return NameState{K::File, known->sha256};
  auto hashed = hash_fd(fd, st);
  if (!hashed) return std::unexpected(hashed.error());
  // A file written while it was read is not any one version.
  struct ::stat after{};
  if (::fstat(fd, &after) != 0 || !same_state(st, after)) return NameState{K::Other};
  return NameState{K::File, std::move(hashed->sha256)};
}

namespace {

// A step's park name and its record: written before anything moves to the name, dropped once
// nothing of the step stands there any more.
class Park {
 public:
  explicit Park(const Parking& p) : p_(p), name_(park_name()) {}
  const std::string& name() const { return name_; }
  bool record(const std::string& checked, std::string_view why) {
    if (!p_.book) return true;
    recorded_ = p_.book->park(Parked{beside(p_.path, name_), p_.path, p_.ours, checked, std::string(why)});
    return recorded_;
  }
  void settle() {
    if (recorded_) p_.book->unpark(beside(p_.path, name_));
    recorded_ = false;
  }

 private:
  const Parking& p_;
  std::string name_;
  bool recorded_ = false;
};

// Whether the first bytes of the regular file `name` in `dir` hold a zero byte.
bool binary_at(int dir, const std::string& name) {
  auto file = posix::open_regular_at(dir, name.c_str());
  if (!file) return false;
  auto head = posix::read_prefix(*file, zv_filter::kHeadBytes);
  if (!head) return false;
  return is_binary(*head);
}

std::error_code not_recorded() { return std::make_error_code(std::errc::io_error); }

// Keeps the version at `name` as the first free local copy in `dir`.
std::expected<std::string, std::error_code> keep_as_copy(int dir, const std::string& name, const KeepName& keep,
                                                         const Parking& parking) {
  return keep_under_free_name(keep, [&](const std::string& candidate) { return rename_to_copy(dir, name, candidate, parking); });
}

// The helper's bytes at `src` go in the place of `name` by way of the park name, which then
// holds what came out. Every step is recorded first, so a kill anywhere leaves the park name
// to the next start: our bytes there are deleted, anything else is the user's.
std::expected<Placed, std::error_code> park_and_place(int to, const std::string& name, int src_dir,
                                                      const std::string& src_name, const std::string& checked,
                                                      const KeepName& keep, const Parking& parking,
                                                      const FileStamp* stamp) {
  Park park(parking);
  if (!park.record(checked, "replace")) return std::unexpected(not_recorded());
  crash_point("replace.recorded");
  auto drop_ours = [&](std::string current) -> std::expected<Placed, std::error_code> {
    ::unlinkat(to, park.name().c_str(), 0);
    park.settle();
    return Placed{false, std::nullopt, std::move(current)};
  };
  bool placed = true;
  if (auto r = rename_noreplace(src_dir, src_name, to, park.name()); !r) {
    park.settle();
    return std::unexpected(r.error());
  }
  crash_point("replace.parked");
  if (exchange(to, park.name(), to, name) != 0) {
    if (errno == ENOENT) return drop_ours({});  // the checked file is gone meanwhile
    if (!unsupported(errno)) {
      const std::error_code err = last_error();
      (void)drop_ours({});
      return std::unexpected(err);
    }
    // Without the exchange: our bytes go back to their temporary name, the old file to the
    // park name, and ours are linked in without replacing whatever is put there meanwhile.
    if (::renameat(to, park.name().c_str(), src_dir, src_name.c_str()) != 0) {
      const std::error_code err = last_error();
      (void)drop_ours({});
      return std::unexpected(err);
    }
    if (::renameat(to, name.c_str(), to, park.name().c_str()) != 0) {
      const std::error_code err = last_error();
      park.settle();
      if (err == std::errc::no_such_file_or_directory) return Placed{false, std::nullopt, {}};
      return std::unexpected(err);
    }
    crash_point("replace.aside");
    auto r = rename_noreplace(src_dir, src_name, to, name);
    if (!r && r.error() != std::errc::file_exists) {
      // The old file goes back or beside it; should neither work, its record stays for the next start.
      if (rename_noreplace(to, park.name(), to, name) || keep_as_copy(to, park.name(), keep, parking)) park.settle();
      return std::unexpected(r.error());
    }
    placed = r.has_value();
  }
  crash_point("replace.exchanged");
  const std::optional<KnownDigest> known = known_of(checked, stamp);
  auto seen = digest_at(to, park.name(), known ? &*known : nullptr);
  const bool droppable = seen && (seen->holds(checked) || (placed && !parking.ours.empty() && seen->holds(parking.ours)));
  if (droppable) {
    if (::unlinkat(to, park.name().c_str(), 0) != 0) return std::unexpected(last_error());
    park.settle();
    if (placed) return Placed{true, std::nullopt, {}};
    return Placed{false, std::nullopt, current_at(to, name)};
  }
  auto kept = keep_as_copy(to, park.name(), keep, parking);
  if (!kept) {
    // No copy name could be had: the displaced version goes back to its name, and ours, which
    // the exchange leaves under the park name, are dropped.
    if (placed && exchange(to, park.name(), to, name) == 0) (void)drop_ours({});
    return std::unexpected(kept.error());
  }
  park.settle();
  return Placed{placed, std::move(*kept), placed ? std::string() : current_at(to, name)};
}

}  // namespace

std::expected<void, std::error_code> move_noreplace(int old_dir, const std::string& old_name, int new_dir,
                                                    const std::string& new_name) {
  return rename_noreplace(old_dir, old_name, new_dir, new_name);
}

std::expected<void, std::error_code> rename_to_copy(int dir, const std::string& from, const std::string& copy_name,
                                                    const Parking& parking) {
  ConflictInfo c;
  if (parking.book) {
    c.sides = parking.sides;
    c.path = parking.path;
    c.copy_path = beside(parking.path, copy_name);
    c.copy_side = "local";
    c.is_binary = binary_at(dir, from);
  }
  auto r = commit_copy(parking.book, c, [&] { return rename_noreplace(dir, from, dir, copy_name); });
  if (!r) return std::unexpected(not_recorded());
  return *r;
}

std::optional<std::expected<void, std::error_code>> commit_copy(
    ParkBook* book, const ConflictInfo& copy, const std::function<std::expected<void, std::error_code>()>& move) {
  if (book && !book->hold(copy)) return std::nullopt;
  crash_point("copy.held");
  auto r = move();
  if (!r && book) book->reported(copy.copy_path);
  return r;
}

std::expected<Placed, std::error_code> put_in_place(const TargetDir& dir, int src_dir, const std::string& src_name,
                                                    const Checked& checked, const KeepName& keep,
                                                    const Parking& parking, const FileStamp* stamp) {
  const int to = dir.fd();
  const std::string& name = dir.name();
  before(to, name);
  if (!checked) {
    auto r = rename_noreplace(src_dir, src_name, to, name);
    if (r) return Placed{true, std::nullopt, {}};
    if (r.error() != std::errc::file_exists) return std::unexpected(r.error());
    return Placed{false, std::nullopt, current_at(to, name)};
  }
  if (parking.book) return park_and_place(to, name, src_dir, src_name, *checked, keep, parking, stamp);
  // Where the displaced entry is now, and whether the new version stands at the name.
  int out_dir = src_dir;
  std::string out_name = src_name;
  bool placed = true;
  if (exchange(src_dir, src_name, to, name) != 0) {
    if (errno == ENOENT) return Placed{false, std::nullopt, {}};  // the checked file is gone meanwhile
    if (!unsupported(errno)) return std::unexpected(last_error());
    out_dir = to;
    out_name = park_name();  // never swept: it may hold a version of the user's
    if (::renameat(to, name.c_str(), to, out_name.c_str()) != 0) {
      if (errno == ENOENT) return Placed{false, std::nullopt, {}};
      return std::unexpected(last_error());
    }
    // The name stays empty for a moment; whatever is put there meanwhile is not replaced.
    auto r = rename_noreplace(src_dir, src_name, to, name);
    if (!r && r.error() != std::errc::file_exists) {
      if (!rename_noreplace(out_dir, out_name, to, name)) (void)keep_as(out_dir, out_name, to, keep);
      return std::unexpected(r.error());
    }
    placed = r.has_value();
  }
  crash_point("replace.exchanged");
  const std::optional<KnownDigest> known = known_of(*checked, stamp);
  if (is_checked(out_dir, out_name, *checked, known ? &*known : nullptr)) {
    if (::unlinkat(out_dir, out_name.c_str(), 0) != 0) return std::unexpected(last_error());
    if (placed) return Placed{true, std::nullopt, {}};
    return Placed{false, std::nullopt, current_at(to, name)};
  }
  auto kept = keep_as(out_dir, out_name, to, keep);
  if (!kept) {
    // No keep name could be had: the displaced version must not stay under a temporary name of
    // ours, which a later run removes as a leftover, so it goes back to its name.
    if (placed) put_back(out_dir, out_name, to, name);
    return std::unexpected(kept.error());
  }
  return Placed{placed, std::move(*kept), placed ? std::string() : current_at(to, name)};
}

std::expected<Placed, std::error_code> put_in_place(const TargetDir& dir, TempFile& temp, const Checked& checked,
                                                    const KeepName& keep, const Parking& parking, const FileStamp* stamp) {
  auto r = put_in_place(dir, temp.dir_fd(), temp.name(), checked, keep, parking, stamp);
  if (r && r->placed) temp.committed();
  return r;
}

std::expected<Removed, std::error_code> remove_checked(const TargetDir& dir, const std::string& checked,
                                                       const KeepName& keep, const Parking& parking) {
  const int d = dir.fd();
  const std::string& name = dir.name();
  before(d, name);
  Park park(parking);
  const std::string& aside = park.name();
  if (!park.record(checked, "remove")) return std::unexpected(not_recorded());
  crash_point("remove.recorded");
  if (auto r = rename_noreplace(d, name, d, aside); !r) {
    park.settle();
    if (r.error() == std::errc::no_such_file_or_directory) return Removed{true, std::nullopt, {}};
    return std::unexpected(r.error());
  }
  crash_point("remove.parked");
  auto seen = digest_at(d, aside);
  if (seen && seen->holds(checked)) {
    if (::unlinkat(d, aside.c_str(), 0) == 0) {
      park.settle();
      return Removed{true, std::nullopt, {}};
    }
    const std::error_code err = last_error();
    if (rename_noreplace(d, aside, d, name) || keep_as_copy(d, aside, keep, parking)) park.settle();
    return std::unexpected(err);
  }
  std::string current = seen ? seen->answer() : std::string();
  if (rename_noreplace(d, aside, d, name)) {
    park.settle();
    return Removed{false, std::nullopt, std::move(current)};
  }
  auto kept = keep_as_copy(d, aside, keep, parking);
  if (!kept) return std::unexpected(kept.error());
  park.settle();
  return Removed{false, std::move(*kept), std::move(current)};
}

std::expected<Moved, std::error_code> move_checked(const TargetDir& from, const TargetDir& to, const Checked& checked) {
  before(from.fd(), from.name());
  if (auto r = rename_noreplace(from.fd(), from.name(), to.fd(), to.name()); !r) {
    if (r.error() == std::errc::file_exists || r.error() == std::errc::no_such_file_or_directory) return Moved{};
    return std::unexpected(r.error());
  }
  crash_point("move.moved");
  if (!checked || *checked == kDirMarker) return Moved{true, false};
  return Moved{true, !is_checked(to.fd(), to.name(), *checked)};
}

}  // namespace sync_engine
