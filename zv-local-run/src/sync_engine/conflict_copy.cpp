// Sensitive-directory copy names and the search for a free one.

#include "sync_engine/conflict_copy.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "logging/log.h"
#include "posix/regular_file.h"
#include "sync_engine/hash_file.h"
#include "sync_engine/path_parts.h"
#include "sync_engine/path_tag.h"
#include "sync_engine/sensitive_dir.h"

namespace sync_engine {

// Names conflict copies and recognizes them again. pick_copy_path and local_copy_names try
// conflict_copy number by number, and kept_copy describes a local copy already on disk.
// cloud_copy_head and is_cloud_copy_of cut up a sample name from the same function, so a change to
// the name's form must keep the label, closing bracket and suffix where they look for them.
std::expected<std::string, conflict::ProjectPathError> conflict_copy(std::string_view path, conflict::CopySide side,
                                                                     const conflict::CopyStamp& s,
                                                                     std::uint32_t number) {
  auto copy = conflict::conflict_copy_path(path, side, s, number);
  if (!copy || !is_sensitive_dir(path)) return copy;
  // Zero padding keeps the time at 13 characters for a four-digit year, a length is_cloud_copy_of
  // counts on.
  std::string out = fmt::format("{}.conflict-{}-{:04}{:02}{:02}-{:02}{:02}", *copy, conflict::copy_word(side), s.year,
                                s.month, s.day, s.hour, s.minute);
  if (auto ok = conflict::validate_project_path(out); !ok) return std::unexpected(ok.error());
  return out;
}

// An invalid name is passed over like a taken one. With 1 and 2 taken the copy numbered 3 is
// returned; a `from` above 99 gives nothing.
std::optional<std::string> pick_copy_path(std::string_view path, const conflict::CopyStamp& stamp,
                                          const std::function<bool(const std::string&)>& taken, std::uint32_t from) {
  for (std::uint32_t n = from; n <= kCopyNumbers; ++n) {
    auto candidate = conflict_copy(path, conflict::CopySide::Cloud, stamp, n);
    if (!candidate || taken(*candidate)) continue;
    return std::move(*candidate);
  }
  return std::nullopt;
}

// The sample's stamp and number do not matter, because the cut falls one byte past the label,
// before both.
std::optional<std::string> cloud_copy_head(std::string_view path) {
  auto sample = conflict_copy(path, conflict::CopySide::Cloud, conflict::CopyStamp{}, 1);
  if (!sample) return std::nullopt;
  const std::string_view label = conflict::copy_label(conflict::CopySide::Cloud);
  const std::size_t at = sample->find(label);
  if (at == std::string::npos) return std::nullopt;
  return sample->substr(0, at + label.size() + 1);
}

bool is_cloud_copy_of(std::string_view path, std::string_view candidate) {
  // One copy name, cut around its time and number: what comes before them and after.
  auto sample = conflict_copy(path, conflict::CopySide::Cloud, conflict::CopyStamp{}, 1);
  if (!sample) return false;
  const std::string_view label = conflict::copy_label(conflict::CopySide::Cloud);
  const std::size_t at = sample->find(label);
  // If the label is missing, `at` is npos and this search gives npos too.
  const std::size_t close = sample->find("）", at);
  if (at == std::string::npos || close == std::string::npos) return false;
  const std::string_view head = std::string_view(*sample).substr(0, at + label.size() + 1);
  std::string_view tail = std::string_view(*sample).substr(close);
  // The size test demands something between head and tail, so the two cannot overlap in a short
  // candidate.
  if (!candidate.starts_with(head) || candidate.size() <= head.size() + tail.size()) return false;
  if (const std::size_t suffix = tail.find(".conflict-"); suffix != std::string_view::npos) {
    // The inert suffix carries the time again: compare up to it.
    tail = tail.substr(0, suffix + std::string_view(".conflict-cloud-").size());
    const std::size_t found = candidate.find(tail, head.size());
    // Exactly 13 bytes must follow the match: eight for the date, a dash and four for the clock.
    return found != std::string_view::npos && candidate.size() == found + tail.size() + 13;
  }
  // A slash after the head would mean a file inside a directory whose name merely begins like a
  // copy.
  return candidate.ends_with(tail) && candidate.substr(head.size()).find('/') == std::string_view::npos;
}

// The returned function holds its own path, stamp and `taken`, so it can outlive this call.
// Nothing for one number rules out that number alone; the next may still work. An empty `taken`
// means no name is in use.
std::function<std::optional<std::string>(std::uint32_t)> local_copy_names(
    std::string path, conflict::CopyStamp stamp, std::function<bool(const std::string&)> taken) {
  return [path = std::move(path), stamp, taken = std::move(taken)](std::uint32_t n) -> std::optional<std::string> {
    auto copy = conflict_copy(path, conflict::CopySide::Local, stamp, n);
    if (!copy || (taken && taken(*copy))) return std::nullopt;
    return std::string(name_part(*copy));
  };
}

// Logs before opening the copy, so the line appears even when opening or hashing fails and nothing
// is returned.
std::optional<KeptCopy> kept_copy(const TargetDir& dir, const std::string& path, const std::string& copy_name,
                                  conflicts::ConflictSides sides) {
  KeptCopy k;
  k.info.sides = std::move(sides);
  k.info.path = path;
  k.info.copy_path = beside(path, copy_name);
  k.info.copy_side = "local";
  logging::info("sync", "conflict: local version changed while landing, kept as a copy", {{"path", path_tag(path)}});
  auto file = posix::open_regular_at(dir.fd(), copy_name.c_str());
  if (!file) return std::nullopt;
  const struct ::stat& st = file->st;
  auto hashed = hash_fd(file->fd.get(), st);
  if (!hashed) return std::nullopt;
  k.info.is_binary = is_binary(hashed->head);
  k.sha256 = std::move(hashed->sha256);
  k.size = static_cast<std::uint64_t>(st.st_size);
  // Drops the file type and special bits: 0100755 becomes 0755.
  k.mode = st.st_mode & 0777;
  return k;
}

}  // namespace sync_engine
