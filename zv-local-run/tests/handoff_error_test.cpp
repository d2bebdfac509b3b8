// Handoff errors: server refusals read into handoff errors, and the conversions from the
// errors of the server client, the device registry and the session bundle code.

#include <gtest/gtest.h>

#include "devices/dev_error.h"
#include "handoff/handoff_error.h"
#include "json/parse.h"
#include "json/write.h"
#include "session_format/error.h"

namespace {

using handoff::HandoffError;

// Each row feeds one status and body through map_error and compares the code, the message, the
// details and the view reason. The body's code usually wins over the status, and the status
// decides only when the body names no code or one too general to keep.
TEST(HandoffErrors, ServerRefusalsTable) {
  struct Case {
    unsigned status;
    const char* body;
    const char* code;
    const char* message;
    // Compared as serialized text, so key order counts. Absent details serialize to "null".
    const char* details;  // JSON, "null" for none
    std::optional<std::string> view_reason;
  };
  // Rows worth pairing: BUSY at 409 turns into CONFLICT, yet FOLDER_NOT_AUTHORIZED at 409 keeps
  // its own code. A CONFLICT whose top-level details give the reason open_conflicts or
  // files_not_synced gets that narrower code, even at 400 or 500. With the code at the top level,
  // details nested under "error" are not read, so that row stays a plain CONFLICT. A body without
  // a code gives CONFLICT at 409 and UNKNOWN at 500, and empty details count as none.
  const Case cases[] = {
      {404, R"({"error":{"code":"NOT_FOUND"}})", "NOT_FOUND", "zorvick refused (404): NOT_FOUND", "null", std::nullopt},
      {409, R"({"code":"BUSY","details":{"reason":"r1"}})", "CONFLICT", "conflict", R"({"reason":"r1"})", "r1"},
      {400, R"({"code":"CONFLICT","details":{"reason":"open_conflicts","conflicts":[{"conflict_id":"c"}]}})",
       "OPEN_CONFLICTS", "open conflicts", R"({"reason":"open_conflicts","conflicts":[{"conflict_id":"c"}]})",
       "open_conflicts"},
      {409, R"({"code":"CONFLICT","error":{"details":{"reason":"open_conflicts"}}})", "CONFLICT", "conflict", "null",
       std::nullopt},
      {500, R"({"code":"CONFLICT","details":{"reason":"files_not_synced"}})", "FILES_NOT_SYNCED", "files not synced",
       R"({"reason":"files_not_synced"})", "files_not_synced"},
      {409, R"({"code":"FOLDER_NOT_AUTHORIZED","details":{"x":1}})", "FOLDER_NOT_AUTHORIZED",
       "zorvick refused (409): FOLDER_NOT_AUTHORIZED", R"({"x":1})", std::nullopt},
      {500, R"({"code":"STALE_EPOCH"})", "STALE_EPOCH", "control epoch changed", "null", std::nullopt},
      {500, R"([1,2])", "UNKNOWN", "zorvick refused (500): UNKNOWN", "null", std::nullopt},
      {409, R"("text")", "CONFLICT", "conflict", "null", std::nullopt},
      {403, R"({"code":"DENIED","details":{}})", "DENIED", "zorvick refused (403): DENIED", "null", std::nullopt},
  };
  for (const Case& c : cases) {
    HandoffError e = handoff::map_error(static_cast<std::uint16_t>(c.status), json::parse(c.body).value());
    EXPECT_EQ(e.code(), c.code) << c.body;
    EXPECT_EQ(e.message(), c.message) << c.body;
    EXPECT_EQ(json::to_string(e.details()), c.details) << c.body;
    EXPECT_EQ(e.view_reason(), c.view_reason) << c.body;
  }
}

TEST(HandoffErrors, Conversions) {
  // The network error's own text, "reset", does not reach the message; the wrapper shows only the
  // code after "device: ".
  HandoffError net = HandoffError::from(devices::DevError(zorvick::ZvError::network("reset")));
  EXPECT_EQ(net.code(), "NETWORK");
  EXPECT_EQ(net.message(), "device: NETWORK");
  json::Object d;
  d.push_back("why", "x");
  // A refusal wrapped in a device error comes out as if the server had refused the handoff itself:
  // same message form as in the table, with code and details kept.
  HandoffError refused =
      HandoffError::from(devices::DevError(zorvick::ZvError::refused(403, "NOPE", json::Value(std::move(d)))));
  EXPECT_EQ(refused.code(), "NOPE");
  EXPECT_EQ(refused.message(), "zorvick refused (403): NOPE");
  EXPECT_EQ(json::to_string(refused.details()), R"({"why":"x"})");
  EXPECT_EQ(HandoffError::from(devices::DevError::folder("gone")).code(), "FOLDER_UNREADABLE");

  // Of the two numbers only the second, 4, appears in the message.
  HandoffError big = HandoffError::from(zv_session_format::Error::too_large(5, 4));
  EXPECT_EQ(big.code(), "PACKAGE_TOO_LARGE");
  EXPECT_EQ(big.message(), "package larger than 4 MiB");
  HandoffError bad = HandoffError::from(zv_session_format::Error::invalid_resume_ref("a b"));
  EXPECT_EQ(bad.code(), "PACKAGE_INVALID");
  EXPECT_EQ(bad.message(), "package: resume_ref is invalid: a b");

  EXPECT_EQ(HandoffError::from(zorvick::ZvError::not_signed_in()).code(), "SIGNED_OUT");
  // Where the extra string ends up depends on the kind: for SyncFolderMissing it becomes
  // project_id in the details, for SyncFailed it is the view reason. Without it the details are
  // null, not an object with an empty id.
  EXPECT_EQ(json::to_string(HandoffError(HandoffError::Kind::SyncFolderMissing, "p1").details()), R"({"project_id":"p1"})");
  EXPECT_EQ(HandoffError(HandoffError::Kind::SyncFolderMissing).details().is_null(), true);
  EXPECT_EQ(HandoffError(HandoffError::Kind::SyncFailed, "x").view_reason(), "x");
}

}  // namespace
