// Packing and unpacking the files of a Claude Code session bundle.

#include "session_format/pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "encoding/base64.h"
#include "posix/dir_descent.h"
#include "posix/tree_walk.h"
#include "posix/unique_fd.h"
#include "rt/crash_point.h"
#include "rt/random_id.h"
#include "session_format/rewrite.h"
#include "unicode/text.h"

namespace zv_session_format::pack {

namespace fs = std::filesystem;
using bundle::SessionBundle;
using bundle::SessionFile;

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// The content rewritten when a rewrite is given and the content is UTF-8; JSON-escaped matching
// for ".json" and ".jsonl" files.
std::string apply_rewrite(std::string content, std::string_view name, const std::optional<PrefixRewrite>& rw) {
  if (!rw || !unicode::is_utf8(content)) return content;
  bool json = name.ends_with(".jsonl") || name.ends_with(".json");
  return rewrite::rewrite_prefix(content, rw->first, rw->second, json);
}

constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Deeper folders than this are refused: no conversation's own files lie so deep.
constexpr std::size_t kMaxDepth = 32;
// What is read before the rewrite may be longer than the inline limit by what the rewrite takes
// out; past twice the limit no bundle could come of it.
constexpr std::uint64_t kReadLimit = 2 * bundle::kInlineLimit;

// At most `limit` bytes of an open file.
std::expected<std::string, std::error_code> read_fd(int fd, std::uint64_t limit) {
  std::string bytes;
  char buf[65536];
  while (bytes.size() < limit) {
    const ssize_t n = ::read(fd, buf, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit - bytes.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

constexpr std::string_view kTempMark = ".zv-tmp-";

// One of the temporaries that unpacking writes a file through: "." + the file's name + the mark
// + 32 lower-case hex digits. A kill between its write and its rename leaves it behind.
bool is_unpack_temp(std::string_view name) {
  const std::size_t mark = name.rfind(kTempMark);
  if (!name.starts_with('.') || mark == std::string_view::npos || mark < 2) return false;
  const std::string_view id = name.substr(mark + kTempMark.size());
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Removes the temporaries of ours that a killed unpacking left in the folder `dir`, none of its
// sub-folders entered: regular files under exactly that name only.
void sweep_temps(int dir) {
  posix::UniqueFd copy(::openat(dir, ".", kDirFlags));
  if (!copy.ok()) return;
  posix::TreeWalk tree(std::move(copy));
  for (;;) {
    auto next = tree.next();
    if (!next || !*next) return;
    const posix::TreeWalk::Entry& e = **next;
    if (e.kind == posix::TreeWalk::Kind::Dir) {
      tree.prune();
    } else if (e.kind == posix::TreeWalk::Kind::File && is_unpack_temp(e.name)) {
      ::unlinkat(e.dir, std::string(e.name).c_str(), 0);
    }
  }
}

struct Collected {
  std::string name;  // relative to the session directory
  std::string bytes;
};

// The files of a session, read through the descriptors the walk opened, within the bounds.
class Collector {
 public:
  explicit Collector(fs::path session_dir) : session_dir_(std::move(session_dir)) {}

  std::vector<Collected> files;

  // The regular file just opened as `fd`, read whole within what is left of the read limit.
  std::expected<void, Error> add(int fd, std::string name) {
    names_ += name.size();
    if (names_ > bundle::kInlineLimit) return std::unexpected(Error::too_large(names_, bundle::kInlineLimit));
    auto bytes = read_fd(fd, kReadLimit - read_ + 1);
    if (!bytes) return std::unexpected(Error::io_failed(session_dir_ / name, bytes.error()));
    read_ += bytes->size();
    if (read_ > kReadLimit) return std::unexpected(Error::too_large(read_, bundle::kInlineLimit));
    files.push_back({std::move(name), std::move(*bytes)});
    return {};
  }

  // The regular files below the folder `dir` (opened without following a link), named
  // "<prefix>/<name>", each folder in name order with a folder's files where its name sorts.
  // Links and everything that is neither a file nor a folder are left out, judged by the
  // descriptor opened, never by a path looked at before.
  std::expected<void, Error> walk(posix::UniqueFd dir, const std::string& prefix) {
    posix::TreeWalk tree(std::move(dir), posix::TreeWalk::Order::Name);
    for (;;) {
      auto next = tree.next();
      if (!next) return std::unexpected(Error::io_failed(session_dir_ / prefix, next.error()));
      if (!*next) return {};
      const posix::TreeWalk::Entry& e = **next;
      const bool folder = e.kind == posix::TreeWalk::Kind::Dir;
      if (!unicode::is_utf8(e.name)) {
        if (folder) tree.prune();
        continue;
      }
      std::string name = prefix + "/" + std::string(e.rel);
      if (folder) {
        if (e.depth + 1 >= kMaxDepth) {
          return std::unexpected(Error::io_failed(session_dir_ / name, std::make_error_code(std::errc::filename_too_long)));
        }
        continue;
      }
      if (e.kind != posix::TreeWalk::Kind::File || is_unpack_temp(e.name)) continue;
      posix::UniqueFd fd(::openat(e.dir, std::string(e.name).c_str(), kFileFlags));
      if (!fd.ok()) {
        // A link (ELOOP), a socket, or an entry gone since the listing: not part of the bundle.
        if (errno == ELOOP || errno == ENXIO || errno == ENOENT) continue;
        return std::unexpected(Error::io_failed(session_dir_ / name, last_error()));
      }
      struct ::stat st {};
      if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::io_failed(session_dir_ / name, last_error()));
      if (S_ISREG(st.st_mode)) {
        if (auto r = add(fd.get(), std::move(name)); !r) return r;
      }
    }
  }

 private:
  fs::path session_dir_;
  std::uint64_t read_ = 0;
  std::uint64_t names_ = 0;
};

// Writes `bytes` to a new temporary of its own in the folder `dir` (shown as `shown`) and renames
// it to `name` there. The temporary is created, never opened: whatever stands at a name that
// was there before (a FIFO, a link, another name of someone's file) is neither waited on nor
// written through.
std::expected<fs::path, Error> write_through_temp(int dir, const fs::path& shown, const std::string& name,
                                                  const std::string& bytes) {
  const std::string tmp_name = "." + name + std::string(kTempMark) + random_id::uuid_hex();
  fs::path tmp = shown / tmp_name;
  fs::path target = shown / name;
  auto failed = [&](const fs::path& where) {
    auto err = Error::io_failed(where, last_error());
    ::unlinkat(dir, tmp_name.c_str(), 0);
    return std::unexpected(std::move(err));
  };
  {
    posix::UniqueFd fd(::openat(dir, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.ok()) return std::unexpected(Error::io_failed(tmp, last_error()));
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return failed(tmp);
      }
      done += static_cast<std::size_t>(n);
    }
  }
  rt::crash_point("unpack.written");
  if (::renameat(dir, tmp_name.c_str(), dir, name.c_str()) != 0) return failed(target);
  return target;
}

}  // namespace

std::expected<SessionBundle, Error> pack_claude_code(const fs::path& session_dir, const std::string& resume_ref,
                                                     std::optional<std::string> harness_version,
                                                     const std::optional<PrefixRewrite>& rewrite) {
  if (auto r = bundle::check_resume_ref(resume_ref); !r) return std::unexpected(r.error());
  const fs::path transcript = session_dir / (resume_ref + ".jsonl");
  // The session directory is the agent's own; what lies in it is opened without following a link.
  posix::UniqueFd dir(::open(session_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return std::unexpected(Error::transcript_not_found(transcript));
  Collector collected(session_dir);
  {
    posix::UniqueFd fd(::openat(dir.get(), (resume_ref + ".jsonl").c_str(), kFileFlags));
    struct ::stat st {};
    if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return std::unexpected(Error::transcript_not_found(transcript));
    }
    if (auto r = collected.add(fd.get(), resume_ref + ".jsonl"); !r) return std::unexpected(r.error());
  }
  posix::UniqueFd sub(::openat(dir.get(), resume_ref.c_str(), kDirFlags));
  if (sub.ok()) {
    if (auto r = collected.walk(std::move(sub), resume_ref); !r) return std::unexpected(r.error());
  } else if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR) {
    return std::unexpected(Error::io_failed(session_dir / resume_ref, last_error()));
  }  // else missing, a link or a file: the transcript travels alone

  SessionBundle b;
  b.harness = bundle::HarnessKind::ClaudeCode;
  b.harness_version = std::move(harness_version);
  b.resume_ref = resume_ref;
  b.files.emplace();
  for (Collected& c : collected.files) {
    std::string bytes = apply_rewrite(std::move(c.bytes), c.name, rewrite);
    b.files->push_back(SessionFile{std::string(bundle::kTranscriptDir) + c.name, base64_encode(bytes)});
  }
  if (auto r = bundle::check_inline_limit(*b.files); !r) return std::unexpected(r.error());
  return b;
}

std::expected<std::vector<fs::path>, Error> unpack(const SessionBundle& b, const fs::path& root,
                                                  const std::optional<PrefixRewrite>& rewrite) {
  if (b.harness != bundle::HarnessKind::ClaudeCode) return std::unexpected(Error::unsupported(b.harness));
  if (b.resume_ref) {
    if (auto r = bundle::check_resume_ref(*b.resume_ref); !r) return std::unexpected(r.error());
  }
  if (!b.files) {
    if (b.bundle_ref) return std::unexpected(Error::only_bundle_ref());
    return std::vector<fs::path>{};
  }
  if (auto r = bundle::check_inline_limit(*b.files); !r) return std::unexpected(r.error());

  struct Ready {
    std::string rel;
    std::string bytes;
  };
  std::vector<Ready> ready;
  ready.reserve(b.files->size());
  for (const SessionFile& f : *b.files) {
    auto rel = bundle::validate_bundle_path(b.harness, f.path);
    if (!rel) return std::unexpected(rel.error());
    // The session directory holds the user's other conversations too: a bundle writes only its own.
    if (!b.resume_ref || (*rel != *b.resume_ref + ".jsonl" && !rel->starts_with(*b.resume_ref + "/"))) {
      return std::unexpected(Error::invalid_path(f.path, "not part of the conversation of resume_ref"));
    }
    auto bytes = base64_decode(f.content_b64);
    if (!bytes) return std::unexpected(Error::invalid_base64(f.path + ": " + bytes.error()));
    ready.push_back({*rel, apply_rewrite(std::move(*bytes), *rel, rewrite)});
  }

  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(Error::io_failed(root, ec));
  // No target may pass through a symbolic link: checked for every file before the first write.
  for (const Ready& r : ready) {
    fs::path prefix = root;
    for (const auto& seg : fs::path(r.rel)) {
      prefix /= seg;
      std::error_code sec;
      auto st = fs::symlink_status(prefix, sec);
      if (sec || !fs::exists(st)) break;
      if (fs::is_symlink(st)) return std::unexpected(Error::symlink_refused(prefix));
    }
  }
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::unexpected(Error::io_failed(root, ec));

  posix::UniqueFd root_fd = posix::open_dir(canonical_root);
  if (!root_fd.ok()) return std::unexpected(Error::io_failed(root, last_error()));

  std::vector<fs::path> written;
  std::vector<std::string> swept;
  for (const Ready& r : ready) {
    // Each folder on the way is opened below the root without following a link, so one put in
    // place after the check above still cannot lead a write out of the root.
    const std::size_t slash = r.rel.rfind('/');
    const std::string parent_rel = slash == std::string::npos ? std::string() : r.rel.substr(0, slash);
    const fs::path parent = parent_rel.empty() ? canonical_root : canonical_root / parent_rel;
    auto dir = posix::descend(root_fd, parent_rel, true);
    if (!dir) {
      if (dir.error() == posix::DescentStop::Link) return std::unexpected(Error::symlink_refused(parent));
      return std::unexpected(Error::io_failed(parent, std::make_error_code(std::errc::not_a_directory)));
    }
    if (std::find(swept.begin(), swept.end(), parent_rel) == swept.end()) {
      sweep_temps(dir->dir.get());
      swept.push_back(parent_rel);
    }
    auto done = write_through_temp(dir->dir.get(), parent, r.rel.substr(slash + 1), r.bytes);
    if (!done) return std::unexpected(done.error());
    written.push_back(std::move(*done));
  }
  return written;
}

}  // namespace zv_session_format::pack
