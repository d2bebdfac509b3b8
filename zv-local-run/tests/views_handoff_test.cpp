// Handoff views, status and events, and the reclaimed-session records, as compact JSON text.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "handoff/handoff_views.h"
#include "handoff/local_only.h"
#include "handoff/reclaimed_session.h"
#include "json/write.h"

namespace {

using handoff::HandoffEvent;
using handoff::HandoffStatusView;
using handoff::HandoffView;
using handoff::ReclaimedSession;
using json::to_string;

// Checks the JSON written for handoff views, the status that lists them and the events that carry
// them, then the reading of reclaimed-session records and the rule that decides which entries are
// local only. The writing tests share two small builders, progress_view() and bare_reclaim(),
// whose output recurs inside the status and event texts. The reading tests run tables that fix the
// refusal wording and column as well as the accepted records.
HandoffView progress_view() { return HandoffView{"h1", "s1", "local", "uploading"}; }

// A record with every optional value absent. The reading cases compare against it directly or
// change a copy of it.
ReclaimedSession bare_reclaim() {
  return ReclaimedSession{"s1", std::nullopt, std::nullopt, std::nullopt,
                          "2026-01-31T09:15:00.250Z", 0, std::nullopt};
}

TEST(HandoffViews, ViewNullsAndDetails) {
  EXPECT_EQ(to_string(progress_view().serialize()),
            R"({"handoffId":"h1","sessionId":"s1","toSide":"local","status":"uploading",)"
            R"("failure":null,"error":null,"reason":null})");

  // The keys go in as z, then a, and must come out that way, which shows that the object keeps
  // insertion order and does not sort. The details key is written only when there are details,
  // while failure, error and reason are written as null when unset.
  json::Object details;
  details.push_back("z", 1);
  details.push_back("a", json::Array{true});
  HandoffView failed{"h1", "s1", "cloud", "failed", std::nullopt, "PROJECT_TOO_LARGE", "size",
                     json::Value(details)};
  EXPECT_EQ(to_string(failed.serialize()),
            R"({"handoffId":"h1","sessionId":"s1","toSide":"cloud","status":"failed",)"
            R"("failure":null,"error":"PROJECT_TOO_LARGE","reason":"size",)"
            R"("details":{"z":1,"a":[true]}})");
}

TEST(HandoffViews, ViewFromServerRecord) {
  // The from side and device id are filled in to show that they do not reach the view. Only the
  // failure text carries over; error and reason stay null.
  handoff::Handoff h;
  h.handoff_id = "h1";
  h.session_id = "s1";
  h.from_side = "cloud";
  h.to_side = "local";
  h.status = "failed";
  h.failure = "runner gone";
  h.device_id = "d1";
  EXPECT_EQ(to_string(HandoffView::from_handoff(h).serialize()),
            R"({"handoffId":"h1","sessionId":"s1","toSide":"local","status":"failed",)"
            R"("failure":"runner gone","error":null,"reason":null})");
}

TEST(HandoffViews, StatusAndEvents) {
  // A status with nothing in it writes two empty arrays, not nulls or missing keys.
  EXPECT_EQ(to_string(HandoffStatusView{}.serialize()), R"({"handoffs":[],"reclaimed":[]})");
  EXPECT_EQ(to_string(HandoffStatusView{{progress_view()}, {bare_reclaim()}}.serialize()),
            R"({"handoffs":[{"handoffId":"h1","sessionId":"s1","toSide":"local",)"
            R"("status":"uploading","failure":null,"error":null,"reason":null}],)"
            R"("reclaimed":[{"sessionId":"s1","handoffId":null,"controlEpoch":null,)"
            R"("cloudLastSeq":null,"reclaimedAt":"2026-01-31T09:15:00.250Z","localOnly":0,)"
            R"("exportedAt":null}]})");
  // The alternative held by the event sets both the kind and the name of the payload key: an
  // update goes under "handoff", a reclaim under "session".
  EXPECT_EQ(to_string(HandoffEvent{HandoffEvent::Updated{progress_view()}}.serialize()),
            R"({"kind":"updated","handoff":{"handoffId":"h1","sessionId":"s1",)"
            R"("toSide":"local","status":"uploading","failure":null,"error":null,"reason":null}})");
  EXPECT_EQ(to_string(HandoffEvent{HandoffEvent::Reclaimed{bare_reclaim()}}.serialize()),
            R"({"kind":"reclaimed","session":{"sessionId":"s1","handoffId":null,)"
            R"("controlEpoch":null,"cloudLastSeq":null,"reclaimedAt":"2026-01-31T09:15:00.250Z",)"
            R"("localOnly":0,"exportedAt":null}})");
}

TEST(HandoffViews, ReclaimedSessionWritesEveryKey) {
  // The control epoch is signed, so -5 must come out unchanged.
  ReclaimedSession full{"s1", "h1", -5, 42, "2026-01-31T09:15:00.250Z", 3,
                        "2026-02-01T00:00:00.000Z"};
  EXPECT_EQ(to_string(full.serialize()),
            R"({"sessionId":"s1","handoffId":"h1","controlEpoch":-5,"cloudLastSeq":42,)"
            R"("reclaimedAt":"2026-01-31T09:15:00.250Z","localOnly":3,)"
            R"("exportedAt":"2026-02-01T00:00:00.000Z"})");
}

TEST(HandoffViews, ReclaimedSessionReadsBackWhatItWrites) {
  const std::vector<ReclaimedSession> list = {
      bare_reclaim(),
      {"s2", "h2", -5, 42, "2026-01-31T09:15:00.250Z", 3, "2026-02-01T00:00:00.000Z"}};
  // The list goes through its stored text and back, with one record of nulls and one with every
  // field set, so both forms must survive the trip.
  const std::string stored = ReclaimedSession::list_to_text(list);
  EXPECT_EQ(ReclaimedSession::list_from_str(stored), list);
  EXPECT_EQ(ReclaimedSession::list_from_str("[]"), std::vector<ReclaimedSession>{});
}

TEST(HandoffViews, ReclaimedSessionReading) {
  // A case holds either the record expected or the refusal expected. The loop chooses its branch
  // by whether the record is present, so the null refusal of an accepted text is never compared.
  struct Case {
    const char* text;
    std::optional<ReclaimedSession> record;
    const char* refusal;
  };
  auto reclaim = [&](std::optional<std::int64_t> epoch, std::uint64_t local_only) {
    ReclaimedSession r = bare_reclaim();
    r.control_epoch = epoch;
    r.local_only = local_only;
    return r;
  };
  // The column tells how far reading got. A missing field is known only at the closing brace:
  // {"reclaimedAt":"t"} has 19 characters and is refused at column 19. A repeated key is refused
  // at the end of its second name, column 29, before its value is read. A wrong value is refused
  // where it ends. In the array form positions count from 0, so after "s1" the three optional
  // places are passed over and position 4, the reclaim time, is the first one missed.
  const Case cases[] = {
      // Absent optional keys and unknown keys.
      {R"({"sessionId":"s1","reclaimedAt":"2026-01-31T09:15:00.250Z","localOnly":0,"note":[1]})",
       bare_reclaim(), nullptr},
      {R"({"sessionId":"s1","controlEpoch":-5,"reclaimedAt":"2026-01-31T09:15:00.250Z",)"
       R"("localOnly":2})",
       reclaim(-5, 2), nullptr},
      {R"({"sessionId":"s1","controlEpoch":null,"reclaimedAt":"2026-01-31T09:15:00.250Z",)"
       R"("localOnly":0})",
       bare_reclaim(), nullptr},
      {R"({"reclaimedAt":"t"})", std::nullopt, "missing field `sessionId` at line 1 column 19"},
      {R"({"sessionId":"s1","localOnly":0})", std::nullopt,
       "missing field `reclaimedAt` at line 1 column 32"},
      {R"({"sessionId":"s1","sessionId":"s2"})", std::nullopt,
       "duplicate field `sessionId` at line 1 column 29"},
      {R"({"sessionId":"s1","reclaimedAt":"t","localOnly":-1})", std::nullopt,
       "invalid value: integer `-1`, expected u64 at line 1 column 50"},
      {R"({"sessionId":"s1","reclaimedAt":"t","localOnly":2.0})", std::nullopt,
       "invalid type: floating point `2.0`, expected u64 at line 1 column 51"},
      {R"({"sessionId":"s1","reclaimedAt":"t","localOnly":"2"})", std::nullopt,
       "invalid type: string \"2\", expected u64 at line 1 column 51"},
      {R"({"sessionId":"s1","reclaimedAt":"t","localOnly":null})", std::nullopt,
       "invalid type: null, expected u64 at line 1 column 52"},
      {R"({"sessionId":"s1","controlEpoch":9223372036854775808})", std::nullopt,
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 52"},
      // By position: the number names the first required position that is missing.
      {R"([])", std::nullopt,
       "invalid length 0, expected struct ReclaimedSession with 7 elements at line 1 column 2"},
      {R"(["s1"])", std::nullopt,
       "invalid length 4, expected struct ReclaimedSession with 7 elements at line 1 column 6"},
      {R"(["s1",null,null,null,"t"])", std::nullopt,
       "invalid length 5, expected struct ReclaimedSession with 7 elements at line 1 column 25"},
      {R"(["s1",null,3,null,"2026-01-31T09:15:00.250Z",0])", reclaim(3, 0), nullptr},
      {R"(["s1",null,null,null,"t",0,null,"x"])", std::nullopt,
       "trailing characters at line 1 column 33"},
      {R"("s1")", std::nullopt,
       "invalid type: string \"s1\", expected struct ReclaimedSession at line 1 column 4"},
  };
  for (const Case& c : cases) {
    auto read = ReclaimedSession::deserialize(c.text);
    if (c.record) {
      // These checks must stop the test on failure, since the next line reads the record or the
      // error, and only one of them exists. The error in the message is evaluated only when the
      // check fails.
      ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
      EXPECT_EQ(*read, *c.record) << c.text;
    } else {
      ASSERT_FALSE(read.has_value()) << c.text;
      EXPECT_EQ(read.error(), c.refusal) << c.text;
    }
  }
}

TEST(HandoffViews, StoredListIsReadWholeOrNotAtAll) {
  // The first record is complete and the second is not, and the good one must not be returned
  // alone. The column counts through the whole list: 1 for the bracket, 50 for the first record, 1
  // for the comma and 18 for the second make 70.
  auto read = ReclaimedSession::list_from_str(
      R"([{"sessionId":"s1","reclaimedAt":"t","localOnly":0},{"sessionId":"s2"}])");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "missing field `reclaimedAt` at line 1 column 70");
  // An object is refused even when empty; the top level has to be an array.
  EXPECT_FALSE(ReclaimedSession::list_from_str("{}").has_value());
}

TEST(HandoffViews, LocalOnlyEntries) {
  struct Case {
    const char* envelope;
    std::int64_t stored_seq;
    std::optional<std::int64_t> cloud_last_seq;
    bool local_only;
  };
  // An entry is local only when its sequence is greater than the cloud's last one; equal means the
  // cloud has it. A quoted number, a float and an integer beyond the signed 64-bit range all count
  // as unusable. With "5" in the envelope, 3 stored and 4 in the cloud, the stored 3 decides and
  // the answer is false, where 5 would have given true.
  const Case cases[] = {
      // No cloud sequence: every entry is local only, whatever its envelope.
      {R"({"local_seq":1})", 1, std::nullopt, true},
      {"not json", 1, std::nullopt, true},
      // The envelope's own sequence wins over the stored one.
      {R"({"local_seq":5})", 1, 4, true},
      {R"({"local_seq":4})", 9, 4, false},
      {R"({"local_seq":-2})", 9, -3, true},
      // An envelope without a usable sequence falls back to the stored one.
      {R"({"local_seq":"5"})", 3, 4, false},
      {R"({"local_seq":5.0})", 5, 4, true},
      {R"({"local_seq":9223372036854775808})", 3, 4, false},
      {R"({"type":"x"})", 5, 4, true},
      {"[1,2]", 4, 4, false},
      {"{truncated", 5, 4, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(handoff::is_local_only(c.envelope, c.stored_seq, c.cloud_last_seq), c.local_only)
        << c.envelope << " stored " << c.stored_seq;
  }
}

}  // namespace
