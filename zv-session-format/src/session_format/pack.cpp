// Packing and unpacking the files of a Claude Code session bundle.

#include "session_format/pack.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <memory>

#include "encoding/base64.h"
#include "posix/unique_fd.h"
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
// Deeper folders than this are refused: the walk holds one descriptor per level.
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
  // "<prefix>/<name>" and sorted by name at each level; a folder's files come where its name
  // sorts. Links and everything that is neither a file nor a folder are left out, judged by the
  // descriptor opened, never by a path looked at before.
  std::expected<void, Error> walk(posix::UniqueFd dir, const std::string& prefix) {
    struct Level {
      std::unique_ptr<DIR, int (*)(DIR*)> handle{nullptr, ::closedir};
      std::vector<std::string> names;
      std::size_t next = 0;
      std::string prefix;
    };
    std::vector<Level> stack;
    auto enter = [&](posix::UniqueFd fd, std::string level_prefix) -> std::expected<void, Error> {
      const fs::path where = session_dir_ / level_prefix;
      if (stack.size() >= kMaxDepth) {
        return std::unexpected(Error::io_failed(where, std::make_error_code(std::errc::filename_too_long)));
      }
      Level level;
      level.handle.reset(::fdopendir(fd.get()));
      if (!level.handle) return std::unexpected(Error::io_failed(where, last_error()));
      fd.release();
      for (;;) {
        errno = 0;
        const dirent* e = ::readdir(level.handle.get());
        if (!e) {
          if (errno != 0) return std::unexpected(Error::io_failed(where, last_error()));
          break;
        }
        const std::string_view n = e->d_name;
        if (n == "." || n == ".." || !unicode::is_utf8(n)) continue;
        // Only what may be a file or a folder is opened at all.
        if (e->d_type != DT_REG && e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
        level.names.emplace_back(n);
      }
      std::sort(level.names.begin(), level.names.end());
      level.prefix = std::move(level_prefix);
      stack.push_back(std::move(level));
      return {};
    };
    if (auto r = enter(std::move(dir), prefix); !r) return r;
    while (!stack.empty()) {
      Level& top = stack.back();
      if (top.next == top.names.size()) {
        stack.pop_back();
        continue;
      }
      const std::string& file = top.names[top.next++];
      std::string name = top.prefix + "/" + file;
      posix::UniqueFd fd(::openat(::dirfd(top.handle.get()), file.c_str(), kFileFlags));
      if (!fd.ok()) {
        // A link (ELOOP), a socket, or an entry gone since the listing: not part of the bundle.
        if (errno == ELOOP || errno == ENXIO || errno == ENOENT) continue;
        return std::unexpected(Error::io_failed(session_dir_ / name, last_error()));
      }
      struct ::stat st {};
      if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::io_failed(session_dir_ / name, last_error()));
      if (S_ISREG(st.st_mode)) {
        if (auto r = add(fd.get(), std::move(name)); !r) return r;
      } else if (S_ISDIR(st.st_mode)) {
        if (auto r = enter(std::move(fd), std::move(name)); !r) return r;
      }
    }
    return {};
  }

 private:
  fs::path session_dir_;
  std::uint64_t read_ = 0;
  std::uint64_t names_ = 0;
};

// Writes `bytes` to ".<name>.zv-tmp" in `dir` and renames it to `name`.
std::expected<fs::path, Error> write_through_temp(const fs::path& dir, const std::string& name, const std::string& bytes) {
  fs::path tmp = dir / ("." + name + ".zv-tmp");
  fs::path target = dir / name;
  {
    posix::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.ok()) return std::unexpected(Error::io_failed(tmp, last_error()));
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(Error::io_failed(tmp, last_error()));
      }
      done += static_cast<std::size_t>(n);
    }
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(Error::io_failed(target, last_error()));
  return target;
}

bool lies_below(const fs::path& p, const fs::path& root) {
  auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return r == root.end();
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

  std::vector<fs::path> written;
  for (const Ready& r : ready) {
    fs::path target = canonical_root / r.rel;
    fs::path parent = target.parent_path();
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(Error::io_failed(parent, ec));
    fs::path canonical_parent = fs::canonical(parent, ec);
    if (ec) return std::unexpected(Error::io_failed(parent, ec));
    if (!lies_below(canonical_parent, canonical_root)) return std::unexpected(Error::symlink_refused(parent));
    auto done = write_through_temp(canonical_parent, target.filename().native(), r.bytes);
    if (!done) return std::unexpected(done.error());
    written.push_back(std::move(*done));
  }
  return written;
}

}  // namespace zv_session_format::pack
