// Exact JSON of the exec records, exec status, policy patch, preview-restart result and
// notification kinds that the helper writes.

#include <gtest/gtest.h>

#include "json/write.h"
#include "local_exec/preview/preview_restart.h"
#include "local_exec/records/exec_record.h"
#include "local_runs/notification_kind.h"

namespace {

using json::to_string;
using namespace local_exec;

// Leaves cwd, exit_code, background and ended_at unset. The tests below rely on that: they add
// single fields and look for exact neighbouring keys in the text.
ExecRecord minimal_record() {
  ExecRecord r;
  r.record_id = "r1";
  r.session_id = "s1";
  r.request_id = "q1";
  r.op = "exec";
  r.channel_role = "exec";
  r.summary = "ls";
  r.result = ExecResult::Ok;
  r.started_at = "2026-01-31T09:15:00.250Z";
  return r;
}

TEST(WireExecRecord, OptionalKeysLeftOutAndPlacedInOrder) {
  // The whole text is compared, so the order of the keys counts as much as their values, and an
  // unset field has to leave no key behind, not a null.
  ExecRecord r = minimal_record();
  EXPECT_EQ(to_string(r.serialize()),
            R"({"record_id":"r1","session_id":"s1","request_id":"q1","op":"exec",)"
            R"("channel_role":"exec","summary":"ls","result":"ok",)"
            R"("started_at":"2026-01-31T09:15:00.250Z"})");

  // The place of a key does not depend on when its field was set: cwd goes between summary and
  // result, exit_code and background between result and started_at, and ended_at comes last.
  r.cwd = "/p";
  r.result = ExecResult::Interrupted;
  r.exit_code = -1;
  r.background = true;
  r.ended_at = "2026-01-31T09:15:01.000Z";
  EXPECT_EQ(to_string(r.serialize()),
            R"({"record_id":"r1","session_id":"s1","request_id":"q1","op":"exec",)"
            R"("channel_role":"exec","summary":"ls","cwd":"/p","result":"interrupted",)"
            R"("exit_code":-1,"background":true,"started_at":"2026-01-31T09:15:00.250Z",)"
            R"("ended_at":"2026-01-31T09:15:01.000Z"})");
}

TEST(WireExecRecord, ZeroExitCodeIsAValueAndBackgroundFollowsResult) {
  ExecRecord r = minimal_record();
  // An exit code of 0 is a real outcome and has to be written; a writer that tested the number
  // instead of its presence would drop it. The searched piece includes both neighbours, so the
  // position is checked too.
  r.exit_code = 0;
  EXPECT_NE(to_string(r.serialize()).find(R"("result":"ok","exit_code":0,"started_at")"),
            std::string::npos);
  // Emptying the optional removes the key again, and background then follows result directly.
  r.exit_code.reset();
  r.background = true;
  EXPECT_NE(to_string(r.serialize()).find(R"("result":"ok","background":true,"started_at")"),
            std::string::npos);
}

TEST(WireExecRecord, ResultWords) {
  // These words go into the record's JSON, so they are spelled out here and a changed word fails
  // the test.
  const std::pair<ExecResult, const char*> cases[] = {
      {ExecResult::Ok, "ok"},           {ExecResult::Failed, "failed"},
      {ExecResult::Running, "running"}, {ExecResult::Timeout, "timeout"},
      {ExecResult::Cancelled, "cancelled"}, {ExecResult::Interrupted, "interrupted"},
      {ExecResult::Denied, "denied"},
  };
  for (const auto& [result, word] : cases) EXPECT_EQ(to_word(result), word);
}

TEST(WireExecStatusAndPatch, Forms) {
  // A count of zero is still written; these two fields are not optional.
  EXPECT_EQ(to_string(ExecStatus{3, 0}.serialize()),
            R"({"exec_channels":3,"background_processes":0})");
  PolicyPatch p;
  // A patch with nothing set still states its two defaults, enabled and global. The roots are the
  // exception: an empty list leaves the key out, and one entry brings it in.
  EXPECT_EQ(to_string(p.serialize()), R"({"exec_enabled":true,"exec_scope":"global"})");
  p.exec_scope = ExecScope::Custom;
  p.exec_roots = {"/a"};
  EXPECT_EQ(to_string(p.serialize()),
            R"({"exec_enabled":true,"exec_scope":"custom","exec_roots":["/a"]})");
}

TEST(WirePreviewRestart, MinimalFullAndFallbackResults) {
  // Port and status are enough for a result; the other five keys appear only once their fields are
  // set.
  PreviewRestartResult r;
  r.port = 5173;
  r.status = PreviewRestartStatus::Started;
  EXPECT_EQ(to_string(r.serialize()), R"({"port":5173,"status":"started"})");

  // 65535 is the highest port number there is, and the exit code is negative, so neither may be
  // narrowed or lose its sign on the way out.
  r.port = 65535;
  r.status = PreviewRestartStatus::Failed;
  r.failure = PreviewRestartFailure::ExitNonzero;
  r.message = "m";
  r.output_tail = "tail";
  r.exit_code = -2;
  r.pid = 4242;
  EXPECT_EQ(to_string(r.serialize()),
            R"({"port":65535,"status":"failed","failure":"exit_nonzero","message":"m",)"
            R"("output_tail":"tail","exit_code":-2,"pid":4242})");

  // The fallback is made from the port alone. It reports spawn_failed with a fixed message and has
  // no tail, exit code or pid.
  EXPECT_EQ(to_string(PreviewRestartResult::ended_unexpectedly(3000).serialize()),
            R"({"port":3000,"status":"failed","failure":"spawn_failed",)"
            R"("message":"The restart ended unexpectedly"})");
}

TEST(WirePreviewRestart, WithTailReplacesOrDrops) {
  // The result starts with a tail so that dropping can be seen: an empty text clears the old one
  // just as nullopt does, and no empty output_tail key is written later.
  PreviewRestartResult r;
  r.output_tail = "old";
  EXPECT_EQ(PreviewRestartResult::with_tail(r, "new").output_tail, "new");
  EXPECT_FALSE(PreviewRestartResult::with_tail(r, "").output_tail);
  EXPECT_FALSE(PreviewRestartResult::with_tail(r, std::nullopt).output_tail);
}

TEST(WirePreviewRestart, WordsAndDiagnosticNames) {
  // Each value has two spellings: to_word gives the one used in the JSON, diagnostic_name the
  // enumerator's own name.
  EXPECT_EQ(to_word(PreviewRestartStatus::AlreadyRunning), "already_running");
  EXPECT_EQ(diagnostic_name(PreviewRestartStatus::AlreadyRunning), "AlreadyRunning");
  // The failure words are checked on their own, since the JSON texts above contain only two of
  // them.
  const std::pair<PreviewRestartFailure, const char*> cases[] = {
      {PreviewRestartFailure::NoLaunchRecord, "no_launch_record"},
      {PreviewRestartFailure::SessionMismatch, "session_mismatch"},
      {PreviewRestartFailure::UnsupportedSession, "unsupported_session"},
      {PreviewRestartFailure::CwdMissing, "cwd_missing"},
      {PreviewRestartFailure::SpawnFailed, "spawn_failed"},
      {PreviewRestartFailure::ExitNonzero, "exit_nonzero"},
      {PreviewRestartFailure::NotListening, "not_listening"},
      {PreviewRestartFailure::RunnerOutdated, "runner_outdated"},
      {PreviewRestartFailure::RunnerUnavailable, "runner_unavailable"},
  };
  for (const auto& [f, word] : cases) EXPECT_EQ(to_word(f), word);
  EXPECT_EQ(diagnostic_name(PreviewRestartFailure::RunnerUnavailable), "RunnerUnavailable");
}

TEST(WireNotificationKind, BareStrings) {
  using local_runs::NotificationKind;
  // The value is a plain JSON string, not an object around it, so the written text is the word
  // with its quotes.
  EXPECT_EQ(to_string(to_value(NotificationKind::TurnDone)), R"("turn_done")");
  EXPECT_EQ(to_string(to_value(NotificationKind::SyncConflict)), R"("sync_conflict")");
  EXPECT_EQ(to_string(to_value(NotificationKind::RemoteInput)), R"("remote_input")");
  EXPECT_EQ(to_string(to_value(NotificationKind::Approval)), R"("approval")");
}

}  // namespace
