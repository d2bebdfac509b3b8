// The per-session entry of the "by_session" list in a peek's "summary" frame: a session id and
// how many pending cloud changes it made. Malformed entries are left out, never refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "json/value.h"

namespace sync_peek {

// ("session_id" string, "changes" unsigned integer) from an object; nothing from anything else.
std::optional<std::pair<std::string, std::uint64_t>> by_session_entry(const json::Value& element);

}  // namespace sync_peek
