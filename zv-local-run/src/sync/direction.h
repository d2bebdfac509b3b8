// The direction of a sync, written as "push" or "pull", and the form of a list of directions
// (the "failed" list of a pending check).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace sync_live {

enum class Direction : std::uint8_t { Push, Pull };

std::string_view to_word(Direction direction);
json::Value to_value(Direction direction);
json::Value directions_to_value(const std::vector<Direction>& list);

}  // namespace sync_live
