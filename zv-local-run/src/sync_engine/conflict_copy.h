// Conflict copies as the engine writes them: inside agent, hook and workflow directories the
// copy's name ends in a suffix that keeps it inert; and choosing a copy path that is free.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "conflict/conflict_copy.h"
#include "sync_engine/run_types.h"
#include "sync_engine/target_dir.h"

namespace sync_engine {

// Copy numbers run from 1 to this, for cloud and local copies alike.
inline constexpr std::uint32_t kCopyNumbers = 99;

std::expected<std::string, conflict::ProjectPathError> conflict_copy(std::string_view path, conflict::CopySide side,
                                                                     const conflict::CopyStamp& stamp,
                                                                     std::uint32_t number);

// The first of the numbers `from` to kCopyNumbers whose cloud copy path is valid and not `taken`.
std::optional<std::string> pick_copy_path(std::string_view path, const conflict::CopyStamp& stamp,
                                          const std::function<bool(const std::string&)>& taken,
                                          std::uint32_t from = 1);

// Whether `candidate` is a cloud conflict copy of `path` (any time, any number), as
// `conflict_copy` names them.
bool is_cloud_copy_of(std::string_view path, std::string_view candidate);
// What every such copy path begins with (sorted maps hold them together from there).
std::optional<std::string> cloud_copy_head(std::string_view path);

// Whether the sorted map `entries` (path → entry) lists a cloud conflict copy of `path` whose
// digest (`digest_of` an entry) is `sha256`.
template <class Map, class DigestOf>
bool lists_cloud_copy(const Map& entries, std::string_view path, std::string_view sha256, DigestOf digest_of) {
  const std::optional<std::string> head = cloud_copy_head(path);
  if (!head) return false;
  for (auto it = entries.lower_bound(*head); it != entries.end() && it->first.starts_with(*head); ++it) {
    if (digest_of(it->second) == sha256 && is_cloud_copy_of(path, it->first)) return true;
  }
  return false;
}

// The file names (in the file's own directory) of local conflict copies of `path`, number by
// number, for a local version that a landing displaced; a name `taken` says is in use, or that
// is no valid path, is skipped.
std::function<std::optional<std::string>(std::uint32_t)> local_copy_names(
    std::string path, conflict::CopyStamp stamp, std::function<bool(const std::string&)> taken);

// A local version kept beside `path` under `copy_name` in `dir`: the conflict to report and
// what to push of the copy.
struct KeptCopy {
  ConflictInfo info;
  std::string sha256;
  std::uint64_t size = 0;
  std::uint32_t mode = 0644;
};
std::optional<KeptCopy> kept_copy(const TargetDir& dir, const std::string& path, const std::string& copy_name,
                                  conflicts::ConflictSides sides);

}  // namespace sync_engine
