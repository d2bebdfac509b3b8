// The names of conflict copies: a sibling of the file whose name says whose version it holds
// and when the conflict was met, written into the user's folder in exactly this form.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "conflict/project_path.h"

namespace conflict {

enum class CopySide : std::uint8_t { Local, Cloud };

// "本地冲突副本" or "云端冲突副本".
std::string_view copy_label(CopySide side);
// "local" or "cloud".
std::string_view copy_word(CopySide side);

// Local time, to the minute.
struct CopyStamp {
  std::uint16_t year = 1970;
  std::uint8_t month = 1;
  std::uint8_t day = 1;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;

  static CopyStamp from_unix_ms(std::int64_t ms);  // in the computer's time zone
};

// stem（label YYYY-MM-DD HH.MM[ N]）extension; numbers below 2 add nothing.
std::string conflict_copy_name(std::string_view name, CopySide side, const CopyStamp& stamp, std::uint32_t number);

std::expected<std::string, ProjectPathError> conflict_copy_path(std::string_view path, CopySide side,
                                                                const CopyStamp& stamp, std::uint32_t number);

}  // namespace conflict
