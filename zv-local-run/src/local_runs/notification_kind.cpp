// Words of the desktop notification kinds.

#include "local_runs/notification_kind.h"

namespace local_runs {

// Maps each notification kind to its fixed wire word, which to_value wraps as a JSON string.
std::string_view to_word(NotificationKind kind) {
  switch (kind) {
    case NotificationKind::Approval: return "approval";
    case NotificationKind::TurnDone: return "turn_done";
    case NotificationKind::SyncConflict: return "sync_conflict";
    case NotificationKind::RemoteInput: return "remote_input";
  }
  // Reached only by a value outside the enumerators, which reads as an approval.
  return "approval";
}

json::Value to_value(NotificationKind kind) { return json::Value(to_word(kind)); }

}  // namespace local_runs
