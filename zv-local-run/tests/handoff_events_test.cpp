// Sessions the cloud took back, the handoff events of the forward connection and the catch-up
// after a (re)connection, against the loopback fake server with a stand-in harness.

#include "handoff_test_support.h"

namespace {

using namespace handoff_test;
using handoff::HandoffView;

// Adds to the handoff fixture a way to split the event queue by kind and a builder for forced
// handoffs. The tests call process_reclaim, on_event or catch_up directly, then look at the queue,
// the stored list, the harness calls and the requests the fake server recorded.
class HandoffEvents : public HandoffFixture {
 protected:
  // Empties the queue without waiting, so it sees only events already sent, and a second call
  // returns only what came after the first. Updated events are moved to shown_ instead of being
  // lost.
  std::vector<std::string> reclaimed_events() {
    std::vector<std::string> out;
    while (auto e = events_->try_pop()) {
      if (auto* r = std::get_if<handoff::HandoffEvent::Reclaimed>(&e->variant)) {
        out.push_back(json::to_string(r->session.serialize()));
      } else {
        // std::get throws on any other alternative, so a further kind of event would need its own
        // branch here.
        shown_.push_back(std::get<handoff::HandoffEvent::Updated>(e->variant).handoff);
      }
    }
    return out;
  }
  // A handoff the cloud forced through: already resumed there, with seq as the last sequence
  // number the cloud holds. Passing nullopt leaves that number out.
  static handoff::Handoff forced(std::string id, std::string session, std::optional<std::int64_t> seq) {
    handoff::Handoff h;
    h.handoff_id = std::move(id);
    h.session_id = std::move(session);
    h.to_side = "cloud";
    h.status = "resumed";
    h.forced = true;
    h.cloud_last_seq = seq;
    return h;
  }
};

TEST_F(HandoffEvents, AReclaimIsRecordedOnceAndARepeatWithNothingNewChangesNothing) {
  auto uplink = runs_->activate("S1", local_runs::LocalRun{"r-1", 3});
  // Two records go into the local queue. The cloud's last sequence is given as 1 below, so only
  // the second is missing there, which is the localOnly of 1 in the event.
  ASSERT_TRUE(uplink->push("status", json::Object{{"status", "a"}}));
  ASSERT_TRUE(uplink->push("status", json::Object{{"status", "b"}}));
  clock_->set_now_ms(1'767'225'600'000);  // 2026-01-01T00:00:00Z
  rt::block_on(handoffs_->process_reclaim(5, "S1", forced("H-f", "S1", 1)));
  auto events = reclaimed_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], R"({"sessionId":"S1","handoffId":"H-f","controlEpoch":5,"cloudLastSeq":1,)"
                       R"("reclaimedAt":"2026-01-01T00:00:00.000Z","localOnly":1,"exportedAt":null})");
  EXPECT_TRUE(uplink->reclaimed());
  EXPECT_EQ(harness_->calls(), std::vector<std::string>{"stop S1"});

  clock_->advance(60'000ms);
  // The repeat comes a minute later with neither an epoch nor a handoff. It must not send an
  // event, stop the harness again or move reclaimed_at to the new time.
  rt::block_on(handoffs_->process_reclaim(std::nullopt, "S1", std::nullopt));
  EXPECT_TRUE(reclaimed_events().empty());
  EXPECT_EQ(harness_->calls().size(), 1u);
  ASSERT_EQ(handoffs_->reclaimed_list().size(), 1u);
  EXPECT_EQ(handoffs_->reclaimed_list()[0].reclaimed_at, "2026-01-01T00:00:00.000Z");

  // Without a forced record the cloud's last sequence comes from the forced handoffs listed.
  server_.on("GET", "/v1/handoffs",
             Reply::json(200, R"({"handoffs":[)" + handoff_json("cloud", "resumed", R"(,"forced":true,"cloud_last_seq":4)") +
                                  "," + handoff_json("cloud", "resumed", R"(,"forced":false,"cloud_last_seq":9)") + "]}"));
  // S/3 has no handoff record, so the listing is asked. The unforced handoff's 9 is passed over
  // although it is higher, and 4 is taken from the forced one. The handoffId stays null, since the
  // listing supplies only the sequence.
  rt::block_on(handoffs_->process_reclaim(7, "S/3", std::nullopt));
  events = reclaimed_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find(R"("sessionId":"S/3","handoffId":null,"controlEpoch":7,"cloudLastSeq":4,)"), std::string::npos)
      << events[0];
  // The slash in the session id has to be escaped in the query, giving S%2F3.
  EXPECT_EQ(to("GET", "/v1/handoffs").back().target, "/v1/handoffs?device_id=d1&session_id=S%2F3");
  EXPECT_EQ(handoffs_->reclaimed_list().size(), 2u);
}

TEST_F(HandoffEvents, AReclaimEventForThisDeviceReclaimsEvenWhenItsHandoffDoesNotRead) {
  server_.on("GET", "/v1/handoffs/HX", Reply::json(404, R"({"code":"NOT_FOUND"})"));
  server_.on("GET", "/v1/handoffs", Reply::json(200, R"({"handoffs":[]})"));
  // Addressed to another client device, so S4 must leave no entry and cause no listing request.
  handoffs_->on_event("sync.session_reclaimed", *json::parse(R"({"session_id":"S4","client_device_id":"cd-2"})"));
  handoffs_->on_event("sync.session_reclaimed",
                      *json::parse(R"({"session_id":"S5","client_device_id":"cd-1","handoff_id":"HX","control_epoch":4})"));
  // The event is worked off in the background after on_event returns, so the result has to be
  // waited for.
  ASSERT_TRUE(eventually([&] { return handoffs_->reclaimed_list().size() == 1; }));
  const auto r = handoffs_->reclaimed_list()[0];
  EXPECT_EQ(r.session_id, "S5");
  // The handoff read was answered with 404, so its id is not recorded, while the epoch 4 still
  // comes from the event itself.
  EXPECT_EQ(r.handoff_id, std::nullopt);
  EXPECT_EQ(r.control_epoch, 4);
  EXPECT_EQ(to("GET", "/v1/handoffs").size(), 1u) << "without the record the cloud's sequence is listed";
}

TEST_F(HandoffEvents, AStoredListThatDoesNotReadIsLeftAsItIs) {
  // The first entry is complete but the second lacks reclaimedAt and localOnly. One bad entry
  // makes the whole list unreadable, and writing a new list over it would lose the good entry as
  // well.
  const std::string bad = R"([{"sessionId":"S1","reclaimedAt":"t","localOnly":0},{"sessionId":"S2"}])";
  ASSERT_TRUE(store_->lock()->put("handoff_reclaimed", *json::parse(bad)));
  // The event is sent even though the reclaim cannot be added to the stored list.
  rt::block_on(handoffs_->process_reclaim(3, "S7", forced("H7", "S7", 1)));
  EXPECT_EQ(reclaimed_events().size(), 1u) << "the desktop still hears of it";
  auto stored_now = store_->lock()->get<json::Value>("handoff_reclaimed");
  ASSERT_TRUE(stored_now && *stored_now);
  EXPECT_EQ(json::to_string(**stored_now), bad);
}

TEST_F(HandoffEvents, CatchUpShowsActiveHandoffsDrivesSomeAndChecksForcedOnes) {
  // The last character of the text built so far tells whether a comma is needed: right after the
  // opening bracket it is not.
  auto listed = [](std::initializer_list<std::string> items) {
    std::string out = R"({"handoffs":[)";
    for (const auto& i : items) out += (out.back() == '[' ? "" : ",") + i;
    return out + "]}";
  };
  // The closing quote of the status is added before extra, so extra has to be empty or start with
  // a comma.
  auto h = [](std::string id, std::string session, std::string side, std::string status, std::string extra = "") {
    return R"({"handoff_id":")" + id + R"(","session_id":")" + session + R"(","from_side":"x","to_side":")" + side +
           R"(","status":")" + status + "\"" + extra + "}";
  };
  // A is a move to this device already under way, so it is driven. B is only requested, so it is
  // shown but not driven. C goes to the cloud and is driven. D belongs to another device and gets
  // no view.
  const std::string active = listed({h("A", "SA", "local", "transferring", R"(,"device_id":"d1")"),
                                     h("B", "SB", "local", "requested"), h("C", "SC", "cloud", "waiting_turn"),
                                     h("D", "SD", "local", "transferring", R"(,"device_id":"d-other")")});
  // F and G are forced moves to the cloud, so each has its session checked. L went to the local
  // side, so it is neither checked nor marked as seen.
  const std::string all = listed({h("F", "SF", "cloud", "resumed", R"(,"forced":true)"),
                                  h("G", "SG", "cloud", "resumed", R"(,"forced":true,"cloud_last_seq":2)"),
                                  h("L", "SL", "local", "resumed", R"(,"forced":true)")});
  // The two listings differ only in their query, so the whole target is compared. Both strings are
  // captured by reference and must outlive the requests. Anything without a route of its own gets
  // 404, which is what the read of C receives.
  server_.handle([&](const testing_support::RecordedRequest& r) {
    if (r.target == "/v1/handoffs?device_id=d1&active=true") return Reply::json(200, active);
    if (r.target == "/v1/handoffs?device_id=d1") return Reply::json(200, all);
    return Reply::json(404, R"({"code":"NOT_FOUND"})");
  });
  server_.on("GET", "/v1/handoffs/A", Reply::json(200, h("A", "SA", "local", "failed")));
  server_.on("GET", "/v1/sessions/SF", Reply::json(500, R"({"code":"INTERNAL"})"));
  server_.on("GET", "/v1/sessions/SG", Reply::json(200, R"({"control_side":"cloud","control_epoch":9})"));

  rt::block_on(handoffs_->catch_up());
  // Driving goes on after catch_up returns. It ends for A once the server reports it failed, and
  // for C on the 404.
  EXPECT_TRUE(eventually([&] { return !handoffs_->driving("A") && !handoffs_->driving("C"); }));
  std::vector<std::string> ids;
  for (const auto& v : handoffs_->views()) ids.push_back(v.handoff_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(to("GET", "/v1/handoffs/A").size(), 1u);
  EXPECT_EQ(to("GET", "/v1/handoffs/B").size(), 0u) << "a requested move here only shows";
  EXPECT_EQ(to("GET", "/v1/handoffs/C").size(), 1u);
  EXPECT_FALSE(handoffs_->forced_seen("F")) << "a failed check is tried again at the next connection";
  EXPECT_TRUE(handoffs_->forced_seen("G"));
  EXPECT_FALSE(handoffs_->forced_seen("L"));
  auto reclaimed = handoffs_->reclaimed_list();
  ASSERT_EQ(reclaimed.size(), 1u);
  EXPECT_EQ(reclaimed[0].session_id, "SG");
  EXPECT_EQ(reclaimed[0].handoff_id, "G");
  // The epoch 9 comes from the session's answer, while the sequence 2 comes from the listed
  // handoff.
  EXPECT_EQ(reclaimed[0].control_epoch, 9);
  EXPECT_EQ(reclaimed[0].cloud_last_seq, 2);
}

TEST_F(HandoffEvents, ForwardedEventsAndTheHandoffInProgressCheck) {
  // Requests for no device or another one start nothing.
  handoffs_->on_event("sync.handoff_requested", *json::parse(R"({"handoff_id":"H1","session_id":"S1","to_side":"local"})"));
  handoffs_->on_event("sync.handoff_requested",
                      *json::parse(R"({"handoff_id":"H1","session_id":"S1","to_side":"local","client_device_id":"cd-2"})"));
  // A finished handoff never shown here, not final: no view.
  handoffs_->on_event("sync.handoff_done",
                      *json::parse(R"({"handoff_id":"H9","session_id":"S9","to_side":"local","status":"transferring"})"));
  // A move to the cloud that resumed there ends the run here.
  runs_->activate("S2", local_runs::LocalRun{"r-2", 1});
  // Unlike H9 above, this one is final, so it gets a view although it was never shown here before.
  handoffs_->on_event("sync.handoff_done",
                      *json::parse(R"({"handoff_id":"H2","session_id":"S2","to_side":"cloud","status":"resumed"})"));
  // Waiting for the uplink to go gives the background work time to stop the run before the calls
  // and views are compared.
  ASSERT_TRUE(eventually([&] { return runs_->uplink_for("S2") == nullptr; }));
  EXPECT_EQ(harness_->calls(), std::vector<std::string>{"stop S2"});
  std::vector<std::string> ids;
  for (const auto& v : handoffs_->views()) ids.push_back(v.handoff_id);
  EXPECT_EQ(ids, std::vector<std::string>{"H2"});
  EXPECT_TRUE(to("GET", "/v1/handoffs/H1").empty());

  struct Case {
    std::string side, status;
    bool in_progress;
  };
  // Only an unfinished move towards this side counts. A move to the cloud does not, even while it
  // is still flushing.
  const Case cases[] = {{"local", "waiting_turn", true}, {"local", "transferring", true}, {"local", "failed", false},
                        {"local", "cancelled", false},   {"local", "resumed", false},      {"cloud", "flushing", false}};
  for (const auto& c : cases) {
    // Each case has its own session id, such as S-localfailed, so a view left by an earlier row
    // cannot answer for a later one.
    handoffs_->set_view(HandoffView{"H-" + c.side + c.status, "S-" + c.side + c.status, c.side, c.status,
                                    std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(handoffs_->handoff_in_progress("S-" + c.side + c.status), c.in_progress) << c.side << " " << c.status;
  }
}

}  // namespace
