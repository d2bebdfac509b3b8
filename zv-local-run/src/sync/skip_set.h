// The skipped paths of one folder with their reasons: cloud paths whose names cannot be used
// on this computer, and paths a run left out (too large, refused, a mode, a folder against a
// file, a repository), left out instead of failing the sync. The first two kinds are reported
// to the server; all of them are named to the desktop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace sync_skipped {

// The refusal kinds of an incoming path that are recorded as skipped: a name invalid on
// Windows, and a name that differs from another of the folder only by letter case. Every other
// kind is a path or file failure.
inline constexpr std::uint8_t kRefusedInvalidName = 4;
inline constexpr std::uint8_t kRefusedCaseCollision = 5;

// Why a run left a path out, besides the runner's own refusal codes.
inline constexpr std::string_view kTooLarge = "too_large";
inline constexpr std::string_view kModeDiffers = "mode_differs";
inline constexpr std::string_view kDirectoryClash = "directory_clash";
inline constexpr std::string_view kRepository = "repository";
// The folder refused the path: a link or a special file on the way or at it; nothing is written
// through one. The word is the code the runner's change is answered with.
inline constexpr std::string_view kPathRefused = "path_invalid";

class SkipSet {
 public:
  static constexpr std::size_t kMaxEntries = 1000;

  // Records or replaces the reason of a path; true when the set changed. A new path beyond
  // 1,000 entries is dropped with a warning.
  bool insert(std::string_view path, std::string_view reason);
  // Records a path refused with `kind` under its reason, as insert does; any other kind records
  // nothing and gives false. Callers log the skip only on true, so a path is logged once.
  bool note(std::string_view path, std::uint8_t kind);
  // Forgets the path; true when it was there.
  bool remove(std::string_view path);

  std::size_t size() const { return entries_.size(); }
  // The recorded paths and those the bound dropped.
  std::uint64_t count() const { return entries_.size() + dropped_; }
  bool empty() const { return entries_.empty(); }
  const std::map<std::string, std::string, std::less<>>& entries() const { return entries_; }

 private:
  std::map<std::string, std::string, std::less<>> entries_;  // byte order of the path
  std::uint64_t dropped_ = 0;
};

}  // namespace sync_skipped
