// Local exec views and events: request log entries, channel state events, preparation and
// status, as compact JSON text.

#include <gtest/gtest.h>

#include "local_exec/exec_views.h"
#include "local_exec/session/session_events.h"
#include "json/write.h"

namespace {

using local_exec::ChannelState;
using local_exec::LogEntry;
using local_exec::RetryInfo;
using local_exec::SessionEvent;
using json::to_string;

// These tests fix the exact JSON text of the local exec views: a request log entry, session
// events, the preparation view and the session status. The running entry built here is checked on
// its own first, then again nested inside a request event and inside a status, so its eight keys
// must read the same in all three places. Most unset fields are written as null, while a few keys
// are left out, and the tests pin down which.
LogEntry running_entry() {
  return LogEntry{"q1", "exec", "ls -la", "running", std::nullopt, std::nullopt, 1700000000000,
                  std::nullopt};
}

// A running request has no error, exit code or duration yet; those keys are still written, as
// null, so running and finished entries have the same shape.
TEST(LocalExecViews, LogEntryAlwaysHasEightKeys) {
  EXPECT_EQ(to_string(running_entry().serialize()),
            R"({"request_id":"q1","op":"exec","summary":"ls -la","status":"running",)"
            R"("error_code":null,"exit_code":null,"started_at":1700000000000,"duration_ms":null})");
  // The negative exit code and the negative start time both come out unchanged, so neither may be
  // stored unsigned or clamped to zero.
  LogEntry failed{"q2", "exec", "sleep", "failed", "timeout", -9, -1, 1500};
  EXPECT_EQ(to_string(failed.serialize()),
            R"({"request_id":"q2","op":"exec","summary":"sleep","status":"failed",)"
            R"("error_code":"timeout","exit_code":-9,"started_at":-1,"duration_ms":1500})");
}

// A state event spreads its retry details into its own object, while a request event nests the log
// entry under "entry".
TEST(LocalExecViews, SessionEvents) {
  struct Case {
    SessionEvent event;
    const char* json;
  };
  // The retry keys depend on whether RetryInfo is present, not on the state: the connected case
  // carries them too. Without RetryInfo, "attempt" and "max_attempts" are absent, whereas "reason"
  // stays as null.
  const Case cases[] = {
      {{SessionEvent::State{"s1", ChannelState::Connecting, std::nullopt, std::nullopt}},
       R"({"kind":"state","session_id":"s1","state":"connecting","reason":null})"},
      {{SessionEvent::State{"s1", ChannelState::Stopped, "exec_disabled", std::nullopt}},
       R"({"kind":"state","session_id":"s1","state":"stopped","reason":"exec_disabled"})"},
      // Retry keys sit flat after "reason"; "message" only when there is one.
      {{SessionEvent::State{"s1", ChannelState::Offline, "reconnecting", RetryInfo{2, 10, {}}}},
       R"({"kind":"state","session_id":"s1","state":"offline","reason":"reconnecting",)"
       R"("attempt":2,"max_attempts":10})"},
      {{SessionEvent::State{"s1", ChannelState::Connected, std::nullopt,
                            RetryInfo{1, 3, "waiting"}}},
       R"({"kind":"state","session_id":"s1","state":"connected","reason":null,)"
       R"("attempt":1,"max_attempts":3,"message":"waiting"})"},
      {{SessionEvent::Request{"s1", running_entry()}},
       R"({"kind":"request","session_id":"s1","entry":{"request_id":"q1","op":"exec",)"
       R"("summary":"ls -la","status":"running","error_code":null,"exit_code":null,)"
       R"("started_at":1700000000000,"duration_ms":null}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_string(c.event.serialize()), c.json);
}

TEST(LocalExecViews, PrepareViewLeavesOutOnlyTheFolderReason) {
  // Only the session id is set, so the expected text also fixes the defaults: flags false, lists
  // empty, optionals null. It has twelve keys, since needs_folder_reason is missing altogether.
  local_exec::PrepareView bare{.session_id = "s1"};
  EXPECT_EQ(to_string(bare.serialize()),
            R"({"session_id":"s1","project_id":null,"standalone":false,"roots":[],)"
            R"("machine_roots":[],"granted_scope":null,"granted":false,"policy_known":false,)"
            R"("needs_folder":false,"device_id":null,"exec_here":false,"sends_claude_md":false})");

  // Each member differs from its default here, so one that is dropped or not copied into the
  // output shows up. The thirteenth key, needs_folder_reason, comes directly after needs_folder.
  local_exec::PrepareView full{.session_id = "s1",
                               .project_id = "p1",
                               .standalone = true,
                               .roots = {"/w/a", "/w/b"},
                               .machine_roots = {"/"},
                               .granted_scope = local_exec::Scope::Machine,
                               .granted = true,
                               .policy_known = true,
                               .needs_folder = true,
                               .needs_folder_reason = "missing",
                               .device_id = "d1",
                               .exec_here = true,
                               .sends_claude_md = true};
  EXPECT_EQ(to_string(full.serialize()),
            R"({"session_id":"s1","project_id":"p1","standalone":true,"roots":["/w/a","/w/b"],)"
            R"("machine_roots":["/"],"granted_scope":"machine","granted":true,)"
            R"("policy_known":true,"needs_folder":true,"needs_folder_reason":"missing",)"
            R"("device_id":"d1","exec_here":true,"sends_claude_md":true})");
}

TEST(LocalExecViews, SessionStatus) {
  // A status given nothing but an id reads as project scope and "connecting", with zero counts.
  // Changing a default in the struct changes this text.
  local_exec::SessionStatus idle{.session_id = "s1"};
  EXPECT_EQ(to_string(local_exec::SessionStatus::list_to_value({idle})),
            R"([{"session_id":"s1","scope":"project","state":"connecting","reason":null,)"
            R"("roots":[],"running":0,"background":0,"requests":[]}])");
  // The counters are written as they are set and are not derived from the request list: background
  // is 2 although a single request is listed.
  local_exec::SessionStatus busy{.session_id = "s2",
                                 .scope = local_exec::Scope::Machine,
                                 .state = ChannelState::Offline,
                                 .reason = "session_gone",
                                 .roots = {"/"},
                                 .running = 1,
                                 .background = 2,
                                 .requests = {running_entry()}};
  // This call serializes one status directly, while the idle one goes through the list function,
  // so both ways of writing a status are covered.
  EXPECT_EQ(to_string(busy.serialize()),
            R"({"session_id":"s2","scope":"machine","state":"offline","reason":"session_gone",)"
            R"("roots":["/"],"running":1,"background":2,"requests":[{"request_id":"q1",)"
            R"("op":"exec","summary":"ls -la","status":"running","error_code":null,)"
            R"("exit_code":null,"started_at":1700000000000,"duration_ms":null}]})");
}

}  // namespace
