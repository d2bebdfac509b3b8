// Reason texts of sync failures.

#include "sync_engine/sync_error.h"

namespace sync_engine {

// Maps each failure kind to its short reason, adding or passing on `text` for some kinds.
std::string SyncError::reason() const {
  switch (kind) {
    case Kind::Cancelled:
      return "cancelled";
    case Kind::Timeout:
    case Kind::Closed:
      return text;
    case Kind::OpenChannel:
      return "open_channel:" + text;
    case Kind::Runner:
      return text.empty() ? "unknown" : text;
    case Kind::FilterMismatch:
      return "filter_mismatch";
    case Kind::Protocol:
      // The detail in `text` is left out here and for `LocalIo`, so these reasons stay fixed
      // words.
      return "protocol";
    case Kind::LocalIo:
      return "local_io";
    case Kind::ReconnectExhausted:
      return "reconnect_exhausted";
    case Kind::TooManyRounds:
      return "too_many_rounds";
    case Kind::ProjectTooLarge:
      return "project_too_large";
  }
  // Reached only when `kind` holds none of the listed values.
  return "local_io";
}

}  // namespace sync_engine
