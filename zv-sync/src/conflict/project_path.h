// What a project path is: the folder-relative name of a synced file, checked before it
// touches the disk; a refused path is never repaired.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

namespace conflict {

enum class ProjectPathError : std::uint8_t {
  Empty,
  TooLong,
  Absolute,
  Backslash,
  BadSegment,
  ControlCharacter,
};

inline constexpr std::size_t kMaxProjectPathBytes = 512;

// Valid: at most 512 bytes, relative, "/"-separated, no backslash, no C0/DEL/C1 control, no
// empty, "." or ".." segment. The first failing check decides.
std::expected<void, ProjectPathError> validate_project_path(std::string_view path);

}  // namespace conflict
