// Codes, texts and details of handoff errors, and the reading of server refusals.

#include "handoff/handoff_error.h"

#include <fmt/format.h>

#include "devices/dev_error.h"
#include "json/members.h"
#include "session_format/error.h"

namespace handoff {

namespace {

// Turns a failure kind and its payload into the code, message, details and view reason shown to
// callers, each picked by a switch over the kind. The constructor, with_value and the from
// overloads fill the member that the kind reads later: text_, value_ or zv_. map_error is the way
// in for refused requests: it reads code and reason from the body, then picks a handoff kind or
// wraps the refusal as a Server error. The accessors rely on that pairing of kind and member, so a
// new kind needs its factory and its switch cases kept in step.
json::Value reason_details(const std::optional<std::string>& reason) {
  if (!reason) return json::Value();
  json::Object o;
  o.push_back("reason", *reason);
  return json::Value(std::move(o));
}

}  // namespace

HandoffError::HandoffError(Kind kind, std::optional<std::string> text) : kind_(kind), text_(std::move(text)) {}

// text_ stays empty here, so the value shows up only through details(); message() gives these
// kinds a fixed text.
HandoffError HandoffError::with_value(Kind kind, json::Value value) {
  HandoffError e(kind);
  e.value_ = std::move(value);
  return e;
}

// code(), message() and details() dereference zv_ for the Server kind without a check, so a Server
// error has to be built here and not with the plain constructor.
HandoffError HandoffError::from(zorvick::ZvError e) {
  HandoffError h(Kind::Server);
  h.zv_ = std::move(e);
  return h;
}

HandoffError HandoffError::from(const devices::DevError& e) {
  // Only a Refused error keeps its server code and details. Other errors, even those that hold a
  // ZvError, are reduced to their code string.
  if (const zorvick::ZvError* zv = e.zv(); zv && zv->kind() == zorvick::ZvError::Kind::Refused) return from(*zv);
  return HandoffError(Kind::Device, e.code());
}

HandoffError HandoffError::from(const zv_session_format::Error& e) {
  if (e.kind == zv_session_format::Error::Kind::InlineTooLarge) return HandoffError(Kind::PackageTooLarge);
  return HandoffError(Kind::PackageInvalid, e.message());
}

std::string HandoffError::code() const {
  switch (kind_) {
    case Kind::StaleEpoch: return "STALE_EPOCH";
    case Kind::Conflict: return "CONFLICT";
    case Kind::Server: return zv_->code();
    // The text is itself the code here, so a device error shows its own code and not one of the
    // handoff codes.
    case Kind::Device: return text_.value_or("");
    case Kind::NoSyncFolder: return "NO_SYNC_FOLDER";
    case Kind::CloudWorkdirMissing: return "CLOUD_WORKDIR_MISSING";
    case Kind::HarnessUnavailable: return "HARNESS_UNAVAILABLE";
    case Kind::HarnessFailed: return "HARNESS_FAILED";
    case Kind::PackageTooLarge: return "PACKAGE_TOO_LARGE";
    case Kind::PackageInvalid: return "PACKAGE_INVALID";
    case Kind::TransferFailed: return "TRANSFER_FAILED";
    case Kind::Timeout: return "TIMEOUT";
    case Kind::Store: return "STORE";
    case Kind::SyncFolderMissing: return "SYNC_FOLDER_MISSING";
    case Kind::SyncFailed: return "SYNC_FAILED";
    case Kind::FilesNotSynced: return "FILES_NOT_SYNCED";
    case Kind::TranscriptMissing: return "TRANSCRIPT_MISSING";
    case Kind::OpenConflicts: return "OPEN_CONFLICTS";
    case Kind::ProjectTooLarge: return "PROJECT_TOO_LARGE";
  }
  // Reached only by a value outside the enum. As the switch has no default label, compiler switch
  // warnings can point out a kind added without a case.
  return "UNKNOWN";
}

std::string HandoffError::message() const {
  // A kind built without its text still formats: HarnessFailed then reads "harness: ".
  const std::string t = text_.value_or("");
  switch (kind_) {
    case Kind::StaleEpoch: return "control epoch changed";
    case Kind::Conflict: return "conflict";
    case Kind::Server: return zv_->message();
    case Kind::Device: return fmt::format("device: {}", t);
    case Kind::NoSyncFolder: return "no sync folder for the project";
    case Kind::CloudWorkdirMissing: return "handoff has no cloud_workdir";
    case Kind::HarnessUnavailable: return "local harness unavailable";
    case Kind::HarnessFailed: return fmt::format("harness: {}", t);
    case Kind::PackageTooLarge: return "package larger than 4 MiB";
    case Kind::PackageInvalid: return fmt::format("package: {}", t);
    case Kind::TransferFailed: return fmt::format("transfer: {}", t);
    case Kind::Timeout: return "timed out";
    case Kind::Store: return fmt::format("local store: {}", t);
    case Kind::SyncFolderMissing: return "no sync folder on this device for the project";
    case Kind::SyncFailed: return fmt::format("file sync failed: {}", t);
    case Kind::FilesNotSynced: return "files not synced";
    case Kind::TranscriptMissing: return fmt::format("transcript missing: {}", t);
    case Kind::OpenConflicts: return "open conflicts";
    case Kind::ProjectTooLarge: return "project too large";
  }
  return "unknown";
}

json::Value HandoffError::details() const {
  switch (kind_) {
    case Kind::Conflict:
    case Kind::FilesNotSynced:
    case Kind::SyncFailed:
    case Kind::TranscriptMissing: return reason_details(text_);
    case Kind::Server: return zv_->details().value_or(json::Value());
    // The text is a project id for this kind. message() leaves it out, so this is where it
    // surfaces, under its own key.
    case Kind::SyncFolderMissing: {
      if (!text_) return json::Value();
      json::Object o;
      o.push_back("project_id", *text_);
      return json::Value(std::move(o));
    }
    case Kind::OpenConflicts:
    case Kind::ProjectTooLarge: return value_;
    default: return json::Value();
  }
}

std::optional<std::string> HandoffError::view_reason() const {
  switch (kind_) {
    case Kind::Conflict:
    case Kind::FilesNotSynced:
    case Kind::SyncFailed:
    case Kind::TranscriptMissing: return text_;
    // This kind carries a value and no text, so its reason is a fixed word, the same one map_error
    // matches.
    case Kind::OpenConflicts: return "open_conflicts";
    default: return std::nullopt;
  }
}

HandoffError map_error(std::uint16_t status, const json::Value& body) {
  std::string code = "UNKNOWN";
  // A string code at the top level wins; "error.code" is looked at only without one, and "UNKNOWN"
  // stays when neither is there.
  if (auto c = json::string_member(body, "code")) {
    code = *c;
  } else if (const json::Value* e = body.find("error")) {
    if (auto ec = json::string_member(*e, "code")) code = *ec;
  }
  std::optional<std::string> reason;
  const json::Value* details = body.find("details");
  if (const std::string* r = details ? json::string_member(*details, "reason") : nullptr) reason = *r;

  using Kind = HandoffError::Kind;
  if (code == "CONFLICT") {
    // The reason can equal "open_conflicts" only if details was found, so the pointer is not null
    // here.
    if (reason == "open_conflicts") return HandoffError::with_value(Kind::OpenConflicts, *details);
    if (reason == "files_not_synced") return HandoffError(Kind::FilesNotSynced, reason);
    return HandoffError(Kind::Conflict, reason);
  }
  if (code == "STALE_EPOCH") return HandoffError(Kind::StaleEpoch);
  // Other 409 answers count as conflicts whatever their code: 409 "BUSY" becomes Conflict and
  // loses that code, while 404 "BUSY" goes on as a Server error. FOLDER_NOT_AUTHORIZED keeps its
  // code even with 409.
  if (code != "FOLDER_NOT_AUTHORIZED" && status == 409) return HandoffError(Kind::Conflict, reason);
  return HandoffError::from(zorvick::ZvError::refused(status, code, zorvick::error_details(body)));
}

}  // namespace handoff
