// The sessions the feed has described, folded change by change or rebuilt from a complete
// list, and the list of sessions that should run here that they amount to.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "device_mux/session_feed.h"
#include "local_exec/discovery/discovery_cursor.h"

namespace discovery::view {

// Folds one change: "session" changes (a "deleted" one removes the id from both maps) and
// "dispatch_lease" changes; other sources are ignored.
void apply(View& view, const SessionChange& change);
// A new view from a complete list; every listed id gets an entry in both maps.
View baseline(const std::vector<ExecSessionRef>& sessions);
// One entry per id with roles, in byte order of the ids; deleted and archived sessions left out.
std::vector<ExecSessionRef> list(const View& view);

// RFC 3339 time stamp to UTC milliseconds; nothing when it does not read.
std::optional<std::int64_t> rfc3339_ms(std::string_view text);

bool same_list(const std::vector<ExecSessionRef>& a, const std::vector<ExecSessionRef>& b);

}  // namespace discovery::view
