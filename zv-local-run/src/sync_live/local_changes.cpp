// The live scan job: candidates from the reported paths (or a full listing), their local
// entries, the comparison with the base, and moves paired from a delete and a new put.

#include "sync_live/local_changes.h"

#include "sync/skip_set.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "conflict/project_path.h"
#include "gitignore/gitignore.h"
#include "logging/log.h"
#include "posix/regular_file.h"
#include "posix/tree_walk.h"
#include "sync_engine/hash_file.h"
#include "sync_engine/path_parts.h"
#include "sync_engine/path_tag.h"
#include "sync_engine/safe_target.h"
#include "sync_engine/scan.h"

namespace sync_live {

namespace fs = std::filesystem;

// Turns the state of a folder on disk into a list of outgoing changes by comparing it with a base,
// a sorted map from path to content hash. A scan gathers candidate paths, builds local entries for
// the regular files that pass the filter, compares the two sides into puts and deletes, and last
// joins matching pairs into moves. The path filter learns its rules on the way: asking about a
// path loads the .gitignore files of the folders above it, so one filter object has to serve the
// whole scan.
PathFilter PathFilter::with_version(fs::path root, const std::vector<std::string>& excludes, std::uint32_t version) {
  zv_filter::Filter f = zv_filter::Filter::with_version(false, version);
  if (!excludes.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < excludes.size(); ++i) {
      if (i) joined += '\n';
      joined += excludes[i];
    }
    zv_filter::Filter extended = f;
    if (extended.add_gitignore("", joined)) f = std::move(extended);
  }
  return PathFilter(std::move(root), std::move(f));
}

namespace {

// An ignore file larger than this is passed over like an unreadable one.
constexpr std::size_t kGitignoreBytes = std::size_t{16} << 20;

// The lines of an ignore file that the matcher takes. A line git would pass over (an unclosed
// "[", a dangling "\") must not cost the file its other rules: that would send up files the
// user keeps out of the cloud.
std::string usable_lines(std::string_view text) {
  std::string kept;
  std::size_t start = 0;
  // The bound is inclusive so that a last line without a newline is still read. For "a\n" the
  // second pass starts at 2, equal to the size, sees an empty line, and then start becomes 3 and
  // the loop ends.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(start, nl - start);
    // A fresh matcher for each line, so the verdict on one line cannot depend on the lines before
    // it.
    zv_filter::gitignore::Gitignore probe;
    if (probe.add_line(line)) {
      kept.append(line);
      kept.push_back('\n');
    }
    start = nl + 1;
  }
  return kept;
}

}  // namespace

void PathFilter::load_gitignore(const std::string& dir) {
  // The folder is marked before its file is opened, so a missing or unreadable file is tried once
  // in the life of this filter and not again for each path below it.
  if (!loaded_.insert(dir).second) return;
  // Opened once and judged by the descriptor, within a bound: a FIFO put there by a session
  // must not hold the sync.
  auto file = posix::open_regular(dir.empty() ? root_ / ".gitignore" : root_ / dir / ".gitignore",
                                  posix::FinalLink::Follow);
  if (!file) return;
  auto text = posix::read_bounded(*file, kGitignoreBytes);
  if (!text) return;
  // Rules are added to a copy that replaces the filter only on success; a refused file leaves the
  // rules gathered so far as they were.
  zv_filter::Filter extended = filter_;
  if (extended.add_gitignore(dir, *text)) {
    filter_ = std::move(extended);
    return;
  }
  extended = filter_;
  if (extended.add_gitignore(dir, usable_lines(*text))) filter_ = std::move(extended);
}

// For "a/b/c.txt" this loads the ignore files of the root, "a" and "a/b", outermost first. The
// path's own folder file is not loaded when the path is a directory; that happens once something
// below it is asked about. Temporary names and invalid paths are refused before any ignore file is
// opened for them.
bool PathFilter::included(std::string_view path, bool is_dir) {
  if (sync_engine::name_part(path).starts_with(sync_engine::kTempPrefix)) return false;
  if (!conflict::validate_project_path(path)) return false;
  load_gitignore("");
  for (std::size_t at = path.find('/'); at != std::string_view::npos; at = path.find('/', at + 1)) {
    load_gitignore(std::string(path.substr(0, at)));
  }
  return filter_.is_included(path, is_dir);
}

// Files go into `out` without asking the filter, which is consulted here for directories only; the
// caller has to filter the files itself. Pruning an excluded directory keeps the walk out of
// everything below it.
void walk_files(const fs::path& root, const std::string& dir, PathFilter& filter, PathSet& out) {
  const fs::path full = dir.empty() ? root : root / dir;
  const std::string prefix = dir.empty() ? std::string() : dir + "/";
  // Folders below are opened by handle, so no depth is too deep; one that cannot be listed is
  // passed over.
  posix::TreeWalk tree(posix::UniqueFd(::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  for (;;) {
    auto step = tree.next();
    if (!step) continue;
    if (!*step) return;
    const posix::TreeWalk::Entry& e = **step;
    std::string rel = prefix + std::string(e.rel);
    if (e.kind == posix::TreeWalk::Kind::File) {
      out.insert(std::move(rel));
    } else if (e.kind != posix::TreeWalk::Kind::Dir || !filter.included(rel, true)) {
      tree.prune();
    }
  }
}

namespace {

// A dangling symlink counts as existing, as does a directory standing where a file was, so neither
// is taken for a deletion.
bool exists_no_follow(const fs::path& p) {
  struct ::stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

std::size_t depth(const std::string& p) { return static_cast<std::size_t>(std::count(p.begin(), p.end(), '/')); }

void deepest_first(std::vector<Out>& v) {
  std::stable_sort(v.begin(), v.end(), [](const Out& a, const Out& b) { return depth(a.path) > depth(b.path); });
}

// The slash in the prefix keeps siblings out: "docs/" matches "docs/a.md" but not "docs2/a.md".
// Keys sharing a prefix are neighbours in the sorted base, so the loop can stop at the first
// mismatch.
std::vector<std::string> base_under(const sync_engine::SyncBase& base, const std::string& dir) {
  std::vector<std::string> out;
  const std::string prefix = dir + "/";
  for (auto it = base.lower_bound(prefix); it != base.end() && it->first.starts_with(prefix); ++it) {
    out.push_back(it->first);
  }
  return out;
}

}  // namespace

// Paths may overlap, such as "a" and "a/b"; the second insert of a key changes nothing.
sync_engine::SyncBase base_for(const sync_engine::SyncBase& base, const PathSet& paths) {
  sync_engine::SyncBase part;
  for (const std::string& p : paths) {
    if (auto it = base.find(p); it != base.end()) part.insert(*it);
    const std::string prefix = p + "/";
    for (auto it = base.lower_bound(prefix); it != base.end() && it->first.starts_with(prefix); ++it) part.insert(*it);
  }
  return part;
}

std::expected<ScanResult, sync_engine::SyncError> local_changes(const ScanInput& in) {
  PathFilter filter = PathFilter::with_version(in.root, in.excludes, in.rules);
  ScanResult result;
  PathSet candidates;
  std::map<std::string, sync_engine::LocalEntry> local;
  std::vector<std::string> gone_dirs;
  const bool full = !in.paths;

  if (full) {
    std::vector<std::string> repositories;
    auto listing = sync_engine::scan_versioned(in.root, in.excludes, in.rules, {}, std::nullopt, nullptr, &repositories);
    if (!listing) return std::unexpected(listing.error());
    for (std::string& dir : repositories) {
      result.left_out.emplace_back(dir.empty() ? "." : std::move(dir), sync_skipped::kRepository);
    }
    for (const auto& [p, e] : *listing) {
      if (e.is_dir) continue;
      local.emplace(p, e);
      candidates.insert(p);
    }
    // Base paths join the listed ones, since a deleted file shows up only there.
    for (const auto& [p, _] : in.base) candidates.insert(p);
    // Moved out only after the loop above has copied the file entries it needs.
    if (in.listing) result.listing = std::move(*listing);
  } else {
    for (const std::string& p : *in.paths) {
      struct ::stat st{};
      const fs::path full_path = in.root / p;
      if (::lstat(full_path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
          candidates.insert(p);
          continue;
        }
        if (filter.included(p, true)) walk_files(in.root, p, filter, candidates);
        // Done even when the directory is now excluded, so files that vanished below it are still
        // noticed.
        for (auto& b : base_under(in.base, p)) candidates.insert(std::move(b));
        continue;
      }
      auto under = base_under(in.base, p);
      // Nothing exists at this path, yet the base has files below it and no entry for it, so it
      // was a directory. With "docs/a.md" in the base and "docs" gone, the file and then the
      // directory are reported as deleted.
      if (!under.empty() && !in.base.contains(p)) gone_dirs.push_back(p);
      for (auto& b : under) candidates.insert(std::move(b));
      candidates.insert(p);
    }
    // A path skipped in this loop gets no local entry. The comparison below still checks the disk
    // before it reports a delete, so an ignored or unreadable file that exists yields no change at
    // all.
    for (const std::string& p : candidates) {
      auto target = sync_engine::safe_target(in.root, p);
      if (!target) continue;
      struct ::stat st{};
      if (::lstat(target->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (!filter.included(p, false)) continue;
      auto hashed = sync_engine::hash_file(*target);
      if (!hashed) continue;
      // Some decisions need the first bytes of the file, so they wait for the hash, which supplies
      // them. The call to included() just before has loaded the ignore rules this one relies on.
      if (filter.filter().decide_with_head(p, hashed->head)) continue;
      sync_engine::LocalEntry e = sync_engine::LocalEntry::from_stat(st, false);
      e.sha256 = hashed->sha256;
      local.emplace(p, std::move(e));
    }
  }

  std::vector<Out> puts;
  std::vector<Out> deletes;
  for (const std::string& p : candidates) {
    auto b = in.base.find(p);
    auto l = local.find(p);
    if (l != local.end()) {
      // Only the hash is compared, so a change of mode alone sends nothing. Coming before the size
      // check, it also keeps an unchanged file over the limit out of the left-out list.
      if (b != in.base.end() && b->second == l->second.sha256) continue;
      if (l->second.size > in.max_file_bytes) {
        logging::warn("sync", "file too large, not pushed",
                      {{"path", sync_engine::path_tag(p)}, {"size", static_cast<unsigned long>(l->second.size)}});
        result.left_out.emplace_back(p, sync_skipped::kTooLarge);
        continue;
      }
      // An empty base hash marks the file as new, which the pairing of moves below depends on.
      puts.push_back(Out::put(p, l->second.sha256.str(), b == in.base.end() ? std::string() : b->second.str(), l->second.size,
                              l->second.mode));
    } else if (b != in.base.end() && !exists_no_follow(in.root / p)) {
      deletes.push_back(Out::del(p, b->second.str()));
    }
  }

  // A delete and a new file of the same content are one move.
  std::vector<bool> paired(puts.size(), false);
  std::vector<Out> rest_deletes;
  for (Out& d : deletes) {
    bool moved = false;
    for (std::size_t i = 0; i < puts.size(); ++i) {
      // Each put is used once, and a put with a base hash is an edit, never the target of a move.
      // If "a.txt" is deleted while new "b.txt" and "c.txt" hold its content, "b.txt" becomes the
      // move and "c.txt" stays a put.
      if (paired[i] || !puts[i].base_sha256.empty() || puts[i].sha256 != d.base_sha256) continue;
      paired[i] = true;
      Out m = puts[i];
      m.kind = Out::Kind::Move;
      m.from = d.path;
      m.base_sha256 = d.base_sha256;
      result.changes.push_back(std::move(m));
      moved = true;
      break;
    }
    if (!moved) rest_deletes.push_back(std::move(d));
  }
  for (std::size_t i = 0; i < puts.size(); ++i) {
    if (!paired[i]) result.changes.push_back(std::move(puts[i]));
  }
  deepest_first(rest_deletes);
  for (Out& d : rest_deletes) result.changes.push_back(std::move(d));
  std::vector<Out> dirs;
  // Directories come after the changes to their files, and "a/b" before "a", so a parent's turn
  // comes after its contents. A full scan records no gone directories, so it adds none here.
  for (const std::string& p : gone_dirs) dirs.push_back(Out::del(p, std::string(sync_engine::kDirMarker)));
  deepest_first(dirs);
  for (Out& d : dirs) result.changes.push_back(std::move(d));
  return result;
}

}  // namespace sync_live
