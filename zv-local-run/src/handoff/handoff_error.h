// The error of all handoff code: a stable code, a display text, optional details and the reason
// a failed handoff view shows; with the conversions from the errors of the code it calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/value.h"
#include "zorvick/errors.h"

namespace devices {
class DevError;
}
namespace zv_session_format {
struct Error;
}

namespace handoff {

class HandoffError {
 public:
  enum class Kind : std::uint8_t {
    StaleEpoch,
    Conflict,             // optional reason
    Server,               // a server-client error
    Device,               // text: the device error's code
    NoSyncFolder,
    CloudWorkdirMissing,
    HarnessUnavailable,
    HarnessFailed,        // text
    PackageTooLarge,
    PackageInvalid,       // text
    TransferFailed,       // text
    Timeout,
    Store,                // text
    SyncFolderMissing,    // optional project id
    SyncFailed,           // text
    FilesNotSynced,       // optional reason
    TranscriptMissing,    // text
    OpenConflicts,        // value
    ProjectTooLarge,      // value
  };

  // For the kinds that carry nothing, or a text (an optional one where the table allows).
  HandoffError(Kind kind, std::optional<std::string> text = std::nullopt);
  static HandoffError with_value(Kind kind, json::Value value);  // OpenConflicts, ProjectTooLarge

  static HandoffError from(zorvick::ZvError e);
  // A server refusal stays the server's error; every other device error is the device kind.
  static HandoffError from(const devices::DevError& e);
  // Over the inline limit: PACKAGE_TOO_LARGE; anything else: PACKAGE_INVALID with its text.
  static HandoffError from(const zv_session_format::Error& e);

  Kind kind() const { return kind_; }
  std::string code() const;
  std::string message() const;
  // Null when the kind shows none.
  json::Value details() const;
  // What a failed view shows as its reason, when anything.
  std::optional<std::string> view_reason() const;
  const std::optional<zorvick::ZvError>& server_error() const { return zv_; }

 private:
  Kind kind_;
  std::optional<std::string> text_;
  std::optional<zorvick::ZvError> zv_;
  json::Value value_;
};

// The handoff error for an answer outside 200..299 and its body (any JSON, or null).
HandoffError map_error(std::uint16_t status, const json::Value& body);

}  // namespace handoff
