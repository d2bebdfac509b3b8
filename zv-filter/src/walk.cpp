// The directory walk behind both folder looks: directories are opened by handle below their
// parent without following links, entries taken in name order, ignore files added on the way.

#include "walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fold.h"
#include "posix/unique_fd.h"
#include "private_key.h"
#include "repo_layout.h"
#include "unicode/text.h"

namespace zv_filter {
namespace {

using Fd = posix::UniqueFd;

std::error_code last_error() { return {errno, std::system_category()}; }

// Reads up to `limit` bytes of an open file; a failure ends the read with what came so far.
std::string read_up_to(int fd, std::size_t limit) {
  std::string out;
  out.resize(limit);
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd, out.data() + got, limit - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// O_NONBLOCK: an entry that turned into a FIFO since it was listed must not hang the walk.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

std::string head_at(int dir, const char* name) {
  Fd fd(::openat(dir, name, kReadFlags | O_NOFOLLOW));
  if (!fd.ok()) return {};
  return read_up_to(fd.get(), kHeadBytes);
}

struct Entry {
  std::string name;
  unsigned char type;
};

class Walker {
 public:
  Walker(Filter& filter, std::filesystem::path root, bool summarizing, ScanLimits limits)
      : filter_(filter), root_(std::move(root)), summarizing_(summarizing), limits_(limits) {}

  std::expected<void, Error> run(std::vector<std::string>* out) {
    out_ = out;
    Fd fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.ok()) return std::unexpected(Error::read_dir(root_.string(), last_error()));
    return dir(fd.get(), "", false);
  }

  ScanSummary summary;

 private:
  std::string full(const std::string& rel) const { return rel.empty() ? root_.string() : (root_ / rel).string(); }

  std::expected<void, Error> add_ignore_file(int dirfd, const std::string& rel) {
    Fd fd(::openat(dirfd, ".gitignore", kReadFlags));
    if (!fd.ok()) return {};
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    std::string text = read_up_to(fd.get(), static_cast<std::size_t>(st.st_size));
    return filter_.add_gitignore(rel, text);
  }

  bool stopped() {
    if (!summarizing_) return false;
    if (summary.stop_reason != StopReason::None) return true;
    if (limits_.deadline && std::chrono::steady_clock::now() >= *limits_.deadline) {
      summary.stop_reason = StopReason::Deadline;
      return true;
    }
    return false;
  }

  std::expected<void, Error> dir(int dirfd, const std::string& rel, bool in_git) {
    if (!in_git) {
      if (auto added = add_ignore_file(dirfd, rel); !added) return added;
    }
    std::vector<Entry> entries;
    {
      const int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
      DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
      if (d == nullptr) {
        const std::error_code ec = last_error();
        if (dup >= 0) ::close(dup);
        return std::unexpected(Error::read_dir(full(rel), ec));
      }
      while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        entries.push_back({std::string(name), e->d_type});
      }
      ::closedir(d);
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    if (!in_git) {
      RepoMarks marks;
      for (const Entry& e : entries) marks.add(e.name);
      if (marks.opens_as_repository()) {
        // A repository under another name: its content is metadata, as inside .git.
        if (!filter_.include_git()) return {};
        in_git = true;
      }
    }
    for (Entry& e : entries) {
      if (stopped()) return {};
      if (!unicode::is_utf8(e.name)) continue;
      unsigned char type = e.type;
      if (type == DT_UNKNOWN) {
        struct stat st{};
        if (::fstatat(dirfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      std::string child = rel.empty() ? e.name : rel + "/" + e.name;
      const bool is_dir = type == DT_DIR;
      bool child_in_git = in_git;
      if (!in_git) {
        if (filter_.decide_entry(child, e.name, is_dir)) continue;
        child_in_git = is_git_segment(e.name);
      }
      if (is_dir) {
        Fd sub(::openat(dirfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.ok()) {
          if (!summarizing_) return std::unexpected(Error::read_dir(full(child), last_error()));
          ++summary.unreadable_dirs;
          continue;
        }
        auto walked = dir(sub.get(), child, child_in_git);
        if (!walked) {
          if (!summarizing_ || walked.error().kind != Error::Kind::ReadDir) return walked;
          ++summary.unreadable_dirs;  // listing failed after the directory opened
        }
        continue;
      }
      if (type == DT_REG && !child_in_git && has_private_key_marker(head_at(dirfd, e.name.c_str()))) continue;
      if (!summarizing_) {
        out_->push_back(std::move(child));
        continue;
      }
      if (summary.file_count >= limits_.max_files) {
        summary.stop_reason = StopReason::MaxFiles;
        return {};
      }
      struct stat st{};
      ++summary.file_count;
      if (::fstatat(dirfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        summary.byte_count += static_cast<std::uint64_t>(st.st_size);
      }
    }
    return {};
  }

  Filter& filter_;
  std::filesystem::path root_;
  bool summarizing_;
  ScanLimits limits_;
  std::vector<std::string>* out_ = nullptr;
};

std::expected<Filter, Error> make_filter(bool include_git, std::span<const std::string> excludes,
                                         std::uint32_t version) {
  Filter filter = Filter::with_version(include_git, version);
  if (!excludes.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < excludes.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += excludes[i];
    }
    if (auto added = filter.add_gitignore("", joined); !added) {
      added.error().from_excludes = true;
      return std::unexpected(std::move(added.error()));
    }
  }
  return filter;
}

}  // namespace

std::expected<std::vector<std::string>, Error> walk_versioned(const std::filesystem::path& root, bool include_git,
                                                              std::span<const std::string> excludes,
                                                              std::uint32_t version) {
  auto filter = make_filter(include_git, excludes, version);
  if (!filter) return std::unexpected(std::move(filter.error()));
  std::vector<std::string> paths;
  Walker walker(*filter, root, false, {});
  if (auto walked = walker.run(&paths); !walked) return std::unexpected(std::move(walked.error()));
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::expected<std::vector<std::string>, Error> walk(const std::filesystem::path& root, bool include_git) {
  return walk_versioned(root, include_git, {}, 2);
}

std::expected<ScanSummary, Error> summarize(const std::filesystem::path& root, bool include_git,
                                            std::span<const std::string> excludes, std::uint32_t version,
                                            const ScanLimits& limits) {
  auto filter = make_filter(include_git, excludes, version);
  if (!filter) return std::unexpected(std::move(filter.error()));
  Walker walker(*filter, root, true, limits);
  if (auto walked = walker.run(nullptr); !walked) return std::unexpected(std::move(walked.error()));
  return walker.summary;
}

std::string read_head(const std::filesystem::path& file) {
  Fd fd(::open(file.c_str(), kReadFlags));
  if (!fd.ok()) return {};
  return read_up_to(fd.get(), kHeadBytes);
}

}  // namespace zv_filter
