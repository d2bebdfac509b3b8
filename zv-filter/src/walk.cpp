// The directory walk behind both folder looks: directories are opened by handle below their
// parent without following links, entries taken in name order, ignore files added on the way.

#include "walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "fold.h"
#include "posix/regular_file.h"
#include "posix/tree_walk.h"
#include "posix/unique_fd.h"
#include "private_key.h"
#include "repo_layout.h"
#include "unicode/text.h"

namespace zv_filter {
namespace {

using Fd = posix::UniqueFd;

std::error_code last_error() { return {errno, std::system_category()}; }

// Reads up to `limit` bytes of an open file; a failure ends the read with what came so far.
// The first bytes of a regular file; nothing for anything else (a link unless followed, a FIFO
// or a device put in place since the listing).
std::string head_of(std::expected<posix::RegularFile, std::error_code> file) {
  if (!file) return {};
  auto head = posix::read_prefix(*file, kHeadBytes);
  return head ? std::move(*head) : std::string();
}

std::string head_at(int dir, const char* name) { return head_of(posix::open_regular_at(dir, name)); }

// Larger ignore files are not read: no folder's rules run to this many bytes.
constexpr std::size_t kMaxIgnoreFile = 16u << 20;

using Tree = posix::TreeWalk;

// One walk, without recursion and with a bounded number of open folders at any depth.
class Walker {
 public:
  Walker(Filter& filter, std::filesystem::path root, bool summarizing, ScanLimits limits, bool read_heads = true)
      : filter_(filter), root_(std::move(root)), summarizing_(summarizing), read_heads_(read_heads), limits_(limits) {}

  std::expected<void, Error> run(std::vector<std::string>* out, std::vector<std::string>* repositories = nullptr) {
    out_ = out;
    repositories_ = repositories;
    Fd fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.ok()) return std::unexpected(Error::read_dir(root_.string(), last_error()));
    Tree tree(std::move(fd), Tree::Order::Name);
    std::vector<bool> in_git{false};  // per depth, for the folders on the way down
    std::string entering;             // the folder the next step enters, if any
    bool started = false;
    for (;;) {
      auto step = tree.next();
      if (!step) {
        if (!started) return std::unexpected(Error::read_dir(root_.string(), step.error()));
        // An entered folder that cannot be opened or listed, or the way back up lost (the
        // walk then ended: nothing further can be listed with certainty).
        const bool lost = posix::is_way_lost(step.error());
        if (!summarizing_) return std::unexpected(Error::read_dir(lost ? root_.string() : full(entering), step.error()));
        ++summary.unreadable_dirs;
        if (lost) return {};
        entering.clear();
        continue;
      }
      started = true;
      entering.clear();
      if (!*step) return {};
      const Tree::Entry& e = **step;
      const std::size_t depth = e.depth;
      if (e.first && !in_git[depth]) {
        const std::string_view dir_rel = e.rel.substr(0, e.rel.size() - e.name.size() - (depth > 0 ? 1 : 0));
        if (auto added = add_ignore_file(e.dir, std::string(dir_rel)); !added) return added;
        RepoMarks marks;
        for (const auto& [name, kind] : tree.listing()) marks.add(name);
        if (marks.opens_as_repository()) {
          // A repository under another name: its content is metadata, as inside .git.
          if (!filter_.include_git()) {
            if (repositories_) repositories_->emplace_back(dir_rel);
            tree.skip_folder();
            continue;
          }
          in_git[depth] = true;
        }
      }
      if (stopped()) return {};
      const bool is_dir = e.kind == Tree::Kind::Dir;
      if (!unicode::is_utf8(e.name)) {
        tree.prune();
        continue;
      }
      // The name views a whole listed string, so it ends in a NUL.
      const char* name = e.name.data();
      const bool folder_in_git = in_git[depth];
      bool child_in_git = folder_in_git;
      if (!folder_in_git) {
        if (filter_.decide_entry(e.rel, e.name, is_dir)) {
          tree.prune();
          continue;
        }
        child_in_git = is_git_segment(e.name);
      }
      if (is_dir) {
        in_git.resize(depth + 1);
        in_git.push_back(child_in_git);
        entering = e.rel;
        continue;
      }
      if (read_heads_ && e.kind == Tree::Kind::File && !child_in_git && has_private_key_marker(head_at(e.dir, name))) {
        continue;
      }
      if (!summarizing_) {
        out_->emplace_back(e.rel);
        continue;
      }
      if (summary.file_count >= limits_.max_files) {
        summary.stop_reason = StopReason::MaxFiles;
        return {};
      }
      struct stat st{};
      ++summary.file_count;
      if (::fstatat(e.dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        summary.byte_count += static_cast<std::uint64_t>(st.st_size);
      }
    }
  }

  ScanSummary summary;

 private:
  std::string full(const std::string& rel) const { return rel.empty() ? root_.string() : (root_ / rel).string(); }

  std::expected<void, Error> add_ignore_file(int dirfd, const std::string& rel) {
    auto file = posix::open_regular_at(dirfd, ".gitignore", posix::FinalLink::Follow);
    if (!file) return {};
    auto text = posix::read_bounded(*file, kMaxIgnoreFile);
    if (!text) return {};
    return filter_.add_gitignore(rel, *text);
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

  Filter& filter_;
  std::filesystem::path root_;
  bool summarizing_;
  bool read_heads_;
  ScanLimits limits_;
  std::vector<std::string>* out_ = nullptr;
  std::vector<std::string>* repositories_ = nullptr;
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

namespace {

std::expected<std::vector<std::string>, Error> listing(const std::filesystem::path& root, bool include_git,
                                                       std::span<const std::string> excludes, std::uint32_t version,
                                                       std::vector<std::string>* repositories, bool read_heads) {
  auto filter = make_filter(include_git, excludes, version);
  if (!filter) return std::unexpected(std::move(filter.error()));
  std::vector<std::string> paths;
  Walker walker(*filter, root, false, {}, read_heads);
  if (auto walked = walker.run(&paths, repositories); !walked) return std::unexpected(std::move(walked.error()));
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace

std::expected<std::vector<std::string>, Error> walk_versioned(const std::filesystem::path& root, bool include_git,
                                                              std::span<const std::string> excludes,
                                                              std::uint32_t version,
                                                              std::vector<std::string>* repositories) {
  return listing(root, include_git, excludes, version, repositories, true);
}

std::expected<std::vector<std::string>, Error> walk_versioned_unread(const std::filesystem::path& root, bool include_git,
                                                                     std::span<const std::string> excludes,
                                                                     std::uint32_t version,
                                                                     std::vector<std::string>* repositories) {
  return listing(root, include_git, excludes, version, repositories, false);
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

}  // namespace zv_filter
