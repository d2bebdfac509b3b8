// Reading the permission bits a peer sends: an integer, or octal text that may begin "0o".
#pragma once

#include <cstdint>
#include <optional>

#include "json/value.h"

namespace sync_engine {

// The low nine bits; nothing for other JSON kinds, bad text, or when all nine bits are zero.
std::optional<std::uint32_t> mode_value(const json::Value& value);

}  // namespace sync_engine
