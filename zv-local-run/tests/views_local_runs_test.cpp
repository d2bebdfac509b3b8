// Local-run events and status, as compact JSON text.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "local_runs/run_events.h"
#include "local_runs/run_status.h"
#include "json/write.h"

namespace {

using local_runs::LocalRunEvent;
using json::to_string;

// The tests here compare local-run events and the run status with exact JSON text, where each
// event puts its kind first and its own fields after it. Events that offer a choice or list
// sessions embed the harness views, so a change to those views also breaks the expected strings
// here. An absent optional is written as null and an empty list as an empty array.
TEST(LocalRunViews, EventsWriteKindFirstAndEveryKey) {
  // A single fixture is enough for the choice event, which lists it twice below: repeated options
  // are written as given, not merged.
  const harness::Detected pi{harness::HarnessKind::Pi, "/bin/pi", "1.0.0",
                             harness::DetectStatus::Unsupported, false, std::nullopt, "u"};
  struct Case {
    LocalRunEvent event;
    const char* json;
  };
  // The smallest 64-bit epoch is a deliberate edge: its magnitude does not fit the signed type, so
  // a writer that negates the number before printing would overflow. ForwardStopped and
  // QuitBlocked carry no top-level sessionId, as they do not concern one session.
  const Case cases[] = {
      {{LocalRunEvent::Reclaimed{"s1", "r1", 7}},
       R"({"kind":"reclaimed","sessionId":"s1","runId":"r1","currentControlEpoch":7})"},
      // Without an epoch the key stays, as null.
      {{LocalRunEvent::Reclaimed{"s1", "r1", std::nullopt}},
       R"({"kind":"reclaimed","sessionId":"s1","runId":"r1","currentControlEpoch":null})"},
      {{LocalRunEvent::Reclaimed{"s1", "r1", std::numeric_limits<std::int64_t>::min()}},
       R"({"kind":"reclaimed","sessionId":"s1","runId":"r1",)"
       R"("currentControlEpoch":-9223372036854775808})"},
      {{LocalRunEvent::UplinkError{"s1", "NETWORK"}},
       R"({"kind":"uplink_error","sessionId":"s1","code":"NETWORK"})"},
      {{LocalRunEvent::DeliveryFailed{"s1", "message", "no process"}},
       R"({"kind":"delivery_failed","sessionId":"s1","what":"message","reason":"no process"})"},
      {{LocalRunEvent::ForwardStopped{"SIGNED_OUT"}},
       R"({"kind":"forward_stopped","code":"SIGNED_OUT"})"},
      {{LocalRunEvent::Resumed{"s1"}}, R"({"kind":"resumed","sessionId":"s1"})"},
      {{LocalRunEvent::HarnessChoiceNeeded{"s1", {pi, pi}}},
       R"({"kind":"harness_choice_needed","sessionId":"s1","options":[)"
       R"({"kind":"pi","path":"/bin/pi","version":"1.0.0","status":"unsupported",)"
       R"("hostable":false,"minVersion":null,"installUrl":"u"},)"
       R"({"kind":"pi","path":"/bin/pi","version":"1.0.0","status":"unsupported",)"
       R"("hostable":false,"minVersion":null,"installUrl":"u"}]})"},
      {{LocalRunEvent::HarnessChoiceNeeded{"s1", {}}},
       R"({"kind":"harness_choice_needed","sessionId":"s1","options":[]})"},
      {{LocalRunEvent::QuitBlocked{{{"a", true}, {"b", false}}}},
       R"({"kind":"quit_blocked","sessions":[{"sessionId":"a","busy":true},)"
       R"({"sessionId":"b","busy":false}]})"},
      {{LocalRunEvent::QuitBlocked{}}, R"({"kind":"quit_blocked","sessions":[]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_string(c.event.serialize()), c.json);
}

TEST(LocalRunViews, StatusWithAndWithoutActiveRun) {
  // A default status has no active run, and "active" is then null, not an empty object. Forwarding
  // starts as "off".
  local_runs::LocalRunStatus idle;
  EXPECT_EQ(to_string(idle.serialize()),
            R"({"active":null,"pending":0,"reclaimed":0,"forwarding":"off"})");

  // "reclaimed" appears twice with different types: a flag inside the active run and a count
  // beside it. The values true and 2 keep the two apart. The epoch may be negative here as well.
  local_runs::LocalRunStatus busy{
      local_runs::ActiveView{"s1", "r1", -3, true}, 4, 2, local_runs::Forwarding::Connected};
  EXPECT_EQ(to_string(busy.serialize()),
            R"({"active":{"sessionId":"s1","runId":"r1","controlEpoch":-3,"reclaimed":true},)"
            R"("pending":4,"reclaimed":2,"forwarding":"connected"})");
  // This word is checked directly because neither status above uses it.
  EXPECT_EQ(local_runs::name(local_runs::Forwarding::Connecting), "connecting");
}

}  // namespace
