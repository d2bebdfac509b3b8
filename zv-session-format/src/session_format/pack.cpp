// Packing and unpacking the files of a Claude Code session bundle.

#include "session_format/pack.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "encoding/base64.h"
#include "posix/unique_fd.h"
#include "posix/whole_file.h"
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

std::expected<std::string, Error> read_whole(const fs::path& p) {
  auto bytes = posix::read_whole(p);
  if (!bytes) return std::unexpected(Error::io_failed(p, bytes.error()));
  return std::move(*bytes);
}

struct Collected {
  std::string name;  // relative to the session directory
  fs::path path;
};

// Appends the regular files below `dir`, named "<prefix>/<name>", sorted by name at each level.
std::expected<void, Error> collect(const fs::path& dir, const std::string& prefix, std::vector<Collected>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(Error::io_failed(dir, ec));
  }
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  for (const auto& e : entries) {
    const std::string& file = e.path().filename().native();
    if (!unicode::is_utf8(file)) continue;
    std::error_code tec;
    auto status = e.symlink_status(tec);
    if (tec) continue;
    std::string name = prefix + "/" + file;
    if (fs::is_regular_file(status)) {
      out.push_back({name, e.path()});
    } else if (fs::is_directory(status)) {
      if (auto r = collect(e.path(), name, out); !r) return r;
    }
  }
  return {};
}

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
  fs::path transcript = session_dir / (resume_ref + ".jsonl");
  std::error_code ec;
  auto status = fs::symlink_status(transcript, ec);
  if (ec || !fs::is_regular_file(status)) return std::unexpected(Error::transcript_not_found(transcript));
  std::vector<Collected> list{{resume_ref + ".jsonl", transcript}};
  if (auto r = collect(session_dir / resume_ref, resume_ref, list); !r) return std::unexpected(r.error());

  SessionBundle b;
  b.harness = bundle::HarnessKind::ClaudeCode;
  b.harness_version = std::move(harness_version);
  b.resume_ref = resume_ref;
  b.files.emplace();
  for (const Collected& c : list) {
    auto content = read_whole(c.path);
    if (!content) return std::unexpected(content.error());
    std::string bytes = apply_rewrite(std::move(*content), c.name, rewrite);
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
