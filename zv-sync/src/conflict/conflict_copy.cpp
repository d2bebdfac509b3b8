// Conflict copy names and paths.

#include "conflict/conflict_copy.h"

#include <fmt/format.h>

#include <ctime>

namespace conflict {

// Builds the name and path of a conflict copy from a file name, a side and a stamp cut to the
// minute. conflict_copy_path runs the whole route: it checks the incoming path, splits off the
// directory, has conflict_copy_name rewrite the last segment, then checks the result. Nothing here
// looks for an existing copy, so the caller must choose the number that keeps two copies from the
// same minute apart.
std::string_view copy_label(CopySide side) { return side == CopySide::Local ? "本地冲突副本" : "云端冲突副本"; }
std::string_view copy_word(CopySide side) { return side == CopySide::Local ? "local" : "cloud"; }

CopyStamp CopyStamp::from_unix_ms(std::int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return CopyStamp{static_cast<std::uint16_t>(tm.tm_year + 1900), static_cast<std::uint8_t>(tm.tm_mon + 1),
                   static_cast<std::uint8_t>(tm.tm_mday), static_cast<std::uint8_t>(tm.tm_hour),
                   static_cast<std::uint8_t>(tm.tm_min)};
}

std::string conflict_copy_name(std::string_view name, CopySide side, const CopyStamp& s, std::uint32_t number) {
  const std::size_t dot = name.rfind('.');
  // A dot at index 0 belongs to the stem, so ".env" gets its label at the end; otherwise the last
  // dot splits, as in "archive.tar" and ".gz".
  const bool split = dot != std::string_view::npos && dot != 0;
  const std::string_view stem = split ? name.substr(0, dot) : name;
  const std::string_view ext = split ? name.substr(dot) : std::string_view();
  const std::string num = number >= 2 ? fmt::format(" {}", number) : std::string();
  return fmt::format("{}（{} {:04}-{:02}-{:02} {:02}.{:02}{}）{}", stem, copy_label(side), s.year, s.month, s.day, s.hour,
                     s.minute, num, ext);
}

std::expected<std::string, ProjectPathError> conflict_copy_path(std::string_view path, CopySide side,
                                                                const CopyStamp& stamp, std::uint32_t number) {
  if (auto ok = validate_project_path(path); !ok) return std::unexpected(ok.error());
  const std::size_t slash = path.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string out = std::string(dir) + conflict_copy_name(name, side, stamp, number);
  // Label, stamp and brackets add at least 41 bytes, so a valid path longer than 471 bytes ends
  // here as TooLong.
  if (auto ok = validate_project_path(out); !ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace conflict
