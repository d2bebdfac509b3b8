// Sensitive-directory copy names and the search for a free one.

#include "sync_engine/conflict_copy.h"

#include <fmt/format.h>

#include "sync_engine/sensitive_dir.h"

namespace sync_engine {

std::expected<std::string, conflict::ProjectPathError> conflict_copy(std::string_view path, conflict::CopySide side,
                                                                     const conflict::CopyStamp& s,
                                                                     std::uint32_t number) {
  auto copy = conflict::conflict_copy_path(path, side, s, number);
  if (!copy || !is_sensitive_dir(path)) return copy;
  std::string out = fmt::format("{}.conflict-{}-{:04}{:02}{:02}-{:02}{:02}", *copy, conflict::copy_word(side), s.year,
                                s.month, s.day, s.hour, s.minute);
  if (auto ok = conflict::validate_project_path(out); !ok) return std::unexpected(ok.error());
  return out;
}

std::optional<std::string> pick_copy_path(std::string_view path, const conflict::CopyStamp& stamp,
                                          const std::function<bool(const std::string&)>& taken, std::uint32_t from) {
  for (std::uint32_t n = from; n <= 99; ++n) {
    auto candidate = conflict_copy(path, conflict::CopySide::Cloud, stamp, n);
    if (!candidate || taken(*candidate)) continue;
    return std::move(*candidate);
  }
  return std::nullopt;
}

}  // namespace sync_engine
