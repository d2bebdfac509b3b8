// A project's extra directories in the store: the checks a directory passes before it is
// added, and the small reads and changes the inventory, file requests and session start use.
// Each change reads and writes the list under one hold of the store's lock, so two changes of
// the same project at once lose no entry.

#include <algorithm>

#include "local_exec/folders/extra_dirs.h"
#include "local_exec/local_exec.h"
#include "path_hash/path_hash.h"
#include "store/store.h"
#include "unicode/text.h"

namespace local_exec {

namespace fs = std::filesystem;

namespace {

// Stores each project's extra directories as one list under one key. Methods that change a list
// hold the store lock from read_list to write_list, and the helpers expect a store that is already
// locked. add_project_extra_dir checks a folder and appends it without a source id;
// set_extra_source_id fills that in later, and prune_extra_dirs drops entries whose id is no
// longer registered. Reads that need usable folders filter out missing ones without changing the
// stored list.
std::string key_extra_dirs(const std::string& project_id) { return "local_exec.extra_dirs." + project_id; }

// A missing key, a failed read and a value that is not a list all read as an empty list.
std::vector<ExtraDir> read_list(store::Store& s, const std::string& project_id) {
  auto got = s.get<std::vector<ExtraDir>>(key_extra_dirs(project_id));
  if (!got || !*got) return {};
  return std::move(**got);
}

std::expected<void, LocalExecError> write_list(store::Store& s, const std::string& project_id,
                                               const std::vector<ExtraDir>& dirs) {
  const std::string key = key_extra_dirs(project_id);
  // An empty list removes the key instead of storing an empty array; read_list gives the same
  // result for both.
  const bool ok = dirs.empty() ? s.remove(key).has_value() : s.put(key, dirs).has_value();
  if (!ok) return std::unexpected(LocalExecError::make("LOCAL_IO", "cannot store extra dirs"));
  return {};
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::size_t scalar_count(std::string_view utf8) {
  std::size_t n = 0;
  // Counts code points by skipping UTF-8 continuation bytes, those of the form 10xxxxxx. The two
  // bytes C3 A9 count as one.
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

LocalExecError folder_missing() { return LocalExecError::make("FOLDER_UNREADABLE", "folder missing"); }

}  // namespace

std::vector<ExtraDir> LocalExec::all_extra_dirs(const std::string& project_id) {
  return read_list(*store_->lock(), project_id);
}

// Replaces the whole list without the checks made in add_project_extra_dir.
std::expected<void, LocalExecError> LocalExec::put_extra_dirs(const std::string& project_id,
                                                              const std::vector<ExtraDir>& dirs) {
  return write_list(*store_->lock(), project_id, dirs);
}

std::vector<ExtraDir> LocalExec::project_extra_dirs(const std::string& project_id) {
  std::vector<ExtraDir> dirs = all_extra_dirs(project_id);
  // Filters only the returned copy, so a folder on a drive that is away for now shows up again
  // once it is back.
  std::erase_if(dirs, [](const ExtraDir& d) { return !is_dir(d.path); });
  return dirs;
}

std::optional<fs::path> LocalExec::extra_dir_root(const std::string& project_id, const std::string& source_id) {
  for (const auto& d : all_extra_dirs(project_id)) {
    if (!is_dir(d.path) || d.source_id != source_id) continue;
    std::error_code ec;
    // Resolved on each call, since the stored path may have become a link or moved behind one
    // since it was added.
    fs::path canon = fs::canonical(d.path, ec);
    if (ec) return std::nullopt;
    return canon;
  }
  return std::nullopt;
}

std::expected<std::pair<ExtraDir, std::string>, LocalExecError> LocalExec::add_project_extra_dir(
    const std::string& project_id, const fs::path& path, const std::string& note, const fs::path& project_folder) {
  const std::string trimmed(unicode::trim(note));
  // The limit applies after trimming and counts characters, not bytes: 200 pass, 201 are refused.
  if (scalar_count(trimmed) > 200) return std::unexpected(LocalExecError::make("INVALID_ARGUMENT", "note too long"));
  if (!path.is_absolute() || !is_dir(path)) return std::unexpected(folder_missing());
  std::error_code ec;
  const fs::path canon = fs::canonical(path, ec);
  if (ec) return std::unexpected(folder_missing());

  // Held until the function returns, so the list that the overlap check sees is the list that gets
  // extended and written.
  auto s = store_->lock();
  std::vector<ExtraDir> dirs = read_list(*s, project_id);
  std::vector<fs::path> existing;
  // check_dir compares path components without asking the file system, so both sides must be
  // canonical. A listed folder that has vanished is compared as stored and still blocks
  // overlapping ones.
  for (const auto& d : dirs) existing.push_back(extra_dirs::canon_or(d.path));
  auto checked = extra_dirs::check_dir(canon, extra_dirs::canon_or(options_.home),
                                       extra_dirs::canon_or(project_folder), existing);
  if (!checked) {
    json::Object details;
    details.push_back("reason", std::string(checked.error().reason));
    return std::unexpected(LocalExecError{"FOLDER_NOT_ALLOWED", std::string(checked.error().message),
                                          json::Value(std::move(details))});
  }
  // Hashed before anything is written, so a failure here leaves the stored list as it was.
  auto hash = path_hash::local_path_hash(canon);
  if (!hash) return std::unexpected(folder_missing());

  ExtraDir entry;
  entry.path = unicode::utf8_lossy(canon.native());
  entry.name = unicode::utf8_lossy(canon.filename().native());
  entry.note = trimmed;
  // Copied rather than moved, because entry is also returned to the caller.
  dirs.push_back(entry);
  if (auto stored = write_list(*s, project_id, dirs); !stored) return std::unexpected(std::move(stored.error()));
  return std::pair{std::move(entry), std::move(*hash)};
}

std::expected<std::optional<ExtraDir>, LocalExecError> LocalExec::remove_project_extra_dir(
    const std::string& project_id, const std::string& key) {
  auto s = store_->lock();
  std::vector<ExtraDir> dirs = read_list(*s, project_id);
  // The key may be a source id or a stored path. The empty test keeps an empty key from matching
  // an entry that has no source id yet.
  auto it = std::ranges::find_if(
      dirs, [&](const ExtraDir& d) { return (!d.source_id.empty() && d.source_id == key) || d.path == key; });
  // No match is a success with an empty optional, and nothing is written.
  if (it == dirs.end()) return std::optional<ExtraDir>{};
  ExtraDir removed = std::move(*it);
  dirs.erase(it);
  if (auto stored = write_list(*s, project_id, dirs); !stored) return std::unexpected(std::move(stored.error()));
  return std::optional<ExtraDir>{std::move(removed)};
}

std::expected<void, LocalExecError> LocalExec::restore_project_extra_dir(const std::string& project_id,
                                                                         ExtraDir entry) {
  auto s = store_->lock();
  std::vector<ExtraDir> dirs = read_list(*s, project_id);
  // Puts back an entry such as one returned by remove_project_extra_dir, without repeating the
  // folder checks. It goes to the end of the list, not its former place, and an entry already
  // there with the same path is kept instead.
  if (std::ranges::none_of(dirs, [&](const ExtraDir& d) { return d.path == entry.path; })) {
    dirs.push_back(std::move(entry));
  }
  return write_list(*s, project_id, dirs);
}

std::expected<void, LocalExecError> LocalExec::set_extra_source_id(const std::string& project_id,
                                                                   const std::string& path,
                                                                   const std::string& source_id) {
  auto s = store_->lock();
  std::vector<ExtraDir> dirs = read_list(*s, project_id);
  for (auto& d : dirs) {
    // Matches the stored path text exactly, so callers pass the path from the ExtraDir entry. An
    // unknown path changes nothing and still succeeds.
    if (d.path == path) d.source_id = source_id;
  }
  return write_list(*s, project_id, dirs);
}

std::expected<void, LocalExecError> LocalExec::prune_extra_dirs(const std::string& project_id,
                                                                const std::vector<std::string>& registered) {
  auto s = store_->lock();
  std::vector<ExtraDir> dirs = read_list(*s, project_id);
  const std::size_t before = dirs.size();
  std::erase_if(dirs, [&](const ExtraDir& d) {
    // Entries without a source id stay, as they have nothing to compare yet. With ids a, none, b
    // and only b registered, the first is dropped and the other two remain.
    return !d.source_id.empty() && std::ranges::find(registered, d.source_id) == registered.end();
  });
  // Skips the write when nothing was dropped, so a prune without effect cannot fail on storing.
  if (dirs.size() == before) return {};
  return write_list(*s, project_id, dirs);
}

}  // namespace local_exec
