// The kind word of the desktop's "notify" notification.
#pragma once

#include <string_view>

#include "json/value.h"

namespace local_runs {

enum class NotificationKind { Approval, TurnDone, SyncConflict, RemoteInput };

std::string_view to_word(NotificationKind kind);
// The bare word as a JSON string, never an object.
json::Value to_value(NotificationKind kind);

}  // namespace local_runs
