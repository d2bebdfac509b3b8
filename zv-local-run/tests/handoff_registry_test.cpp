// The handoff registry: its view list and events, the stored lists, the export of a session's
// local records, the standalone working directory and the retrying server call.

#include <fstream>

#include "devices_test_support.h"
#include "handoff/handoffs.h"
#include "temp_dir.h"

namespace {

using namespace devices_test;
using handoff::HandoffError;
using handoff::HandoffView;

// Builds the registry on the device fixture with a manual clock and two collaborators left null,
// so the tests here keep to calls that work without them.
class HandoffRegistry : public DevicesFixture {
 protected:
  HandoffRegistry() {
    auto [tx, rx] = rt::channel<handoff::HandoffEvent>();
    events_ = std::make_shared<rt::Receiver<handoff::HandoffEvent>>(std::move(rx));
    handoffs_ = handoff::Handoffs::create(zv_, store_, devices_, nullptr, nullptr, tx, clock_);
  }
  // Takes what is queued at this moment, so each call returns only the events since the last one.
  std::vector<std::string> drain_events() {
    std::vector<std::string> out;
    while (auto e = events_->try_pop()) out.push_back(json::to_string(e->serialize()));
    return out;
  }
  // Runs a call to its end, moving the manual clock past each pause.
  std::expected<json::Value, HandoffError> call(zorvick::Method m, std::string path, std::optional<json::Value> body) {
    auto running = rt::spawn_future(handoffs_->call(m, std::move(path), std::move(body)));
    // The manual clock does not move by itself, so a pause between tries would never end. The loop
    // looks every 5 ms of real time and advances the clock only when something sleeps on it, so no
    // step is spent before the pause begins.
    while (running.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
      if (clock_->sleepers() > 0) clock_->advance(handoff::Handoffs::kRetryPause);
    }
    return running.get();
  }

  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  std::shared_ptr<handoff::Handoffs> handoffs_;
  std::shared_ptr<rt::Receiver<handoff::HandoffEvent>> events_;
  testing_support::TempDir tmp_;
};

HandoffView view(std::string id, std::string status = "requested") {
  return HandoffView{std::move(id), "ses_1", "cloud", std::move(status), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

TEST_F(HandoffRegistry, ViewListKeepsTheNewestTwentyAndReplacesInPlace) {
  // Views h0 to h20 are 21, one over the limit, so h0 drops out and h1 moves to the front. That
  // puts h5 at index 4, where its replacement must stay.
  for (int i = 0; i < 21; ++i) handoffs_->set_view(view("h" + std::to_string(i)));
  auto views = handoffs_->views();
  ASSERT_EQ(views.size(), 20u);
  EXPECT_EQ(views.front().handoff_id, "h1");
  handoffs_->set_view(view("h5", "transferring"));
  views = handoffs_->views();
  EXPECT_EQ(views.size(), 20u);
  EXPECT_EQ(views[4].status, "transferring");
  // One event for each of the 21 views and one for the replacement; dropping h0 sends none of its
  // own.
  EXPECT_EQ(drain_events().size(), 22u);

  // The details carry no reason, so the "open_conflicts" in the event comes from the error's kind.
  handoffs_->failed("h5", "ses_1", "cloud",
                    HandoffError::with_value(HandoffError::Kind::OpenConflicts, json_of(R"({"conflicts":[]})")));
  auto events = drain_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], R"({"kind":"updated","handoff":{"handoffId":"h5","sessionId":"ses_1","toSide":"cloud",)"
                       R"("status":"failed","failure":null,"error":"OPEN_CONFLICTS","reason":"open_conflicts",)"
                       R"("details":{"conflicts":[]}}})");
  handoffs_->failed("h6", "ses_1", "local", HandoffError(HandoffError::Kind::Timeout));
  EXPECT_EQ(handoffs_->views().back().reason, std::nullopt);
  EXPECT_EQ(handoffs_->views().back().details, std::nullopt);
  // Progress replaces the whole view, so the error left by the failure above is gone.
  handoffs_->progress("h5", "ses_1", "cloud", "syncing");
  EXPECT_EQ(handoffs_->views()[4].error, std::nullopt);

  HandoffView pending = view(handoff::pending_handoff_id("ses_1"), "syncing");
  // False means the view was not there and has now been set. By now h5 is also syncing for ses_1,
  // yet it does not count as a match, so session and status alone are not enough.
  EXPECT_FALSE(handoffs_->view_or_set("syncing", pending));
  EXPECT_TRUE(handoffs_->view_or_set("syncing", pending)) << "a second start finds the syncing view";
  handoffs_->drop_views(pending.handoff_id);
  EXPECT_FALSE(handoffs_->view_or_set("syncing", pending));
}

TEST_F(HandoffRegistry, StoredLists) {
  // One more than the 200 ids kept, so the oldest, f0, is forgotten.
  for (int i = 0; i < 201; ++i) handoffs_->mark_forced_seen("f" + std::to_string(i));
  EXPECT_FALSE(handoffs_->forced_seen("f0"));
  EXPECT_TRUE(handoffs_->forced_seen("f200"));
  handoffs_->mark_forced_seen("f200");
  EXPECT_EQ(store_->lock()->get<std::vector<std::string>>("handoff_forced_seen").value()->size(), 200u);
  // A stored value of the wrong type reads as nothing seen instead of failing the call.
  put("handoff_forced_seen", "not a list");
  EXPECT_FALSE(handoffs_->forced_seen("f200"));

  ASSERT_TRUE(store_->lock()->put("handoff_reclaimed", json_of(R"([{"sessionId":"s","reclaimedAt":"t","localOnly":1},{"x":1}])")));
  EXPECT_TRUE(handoffs_->reclaimed_list().empty());
  // The update reports failure and the clear is not stored; otherwise one unreadable entry would
  // wipe the readable one beside it.
  EXPECT_FALSE(handoffs_->update_reclaimed([](auto& list) { list.clear(); }));
  EXPECT_EQ(json::to_string(*store_->lock()->get<json::Value>("handoff_reclaimed").value()),
            R"([{"sessionId":"s","reclaimedAt":"t","localOnly":1},{"x":1}])")
      << "an unreadable list stays as stored";
}

TEST_F(HandoffRegistry, ExportWritesIndentedRecordsAndStampsTheReclaim) {
  {
    // The guard is released at the end of this block, before the store is locked again below.
    auto held = store_->lock();
    // Eight records get the sequence numbers 1 to 8. The reclaim below says the cloud has up to 7,
    // so index 6 is not local only and index 7 is.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(held->outbox_push("ses_1", "r1", 0, store::OutboxEvent{"x", json_of("{}"), "t"}));
  }
  ASSERT_TRUE(store_->lock()->put(
      "handoff_reclaimed",
      json_of(R"([{"sessionId":"ses_1","handoffId":null,"controlEpoch":null,"cloudLastSeq":7,"reclaimedAt":"t","localOnly":1,"exportedAt":null}])")));
  auto file = tmp_ / "export.json";
  auto count = handoffs_->export_to("ses_1", file);
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(*count, 8u);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The time is where the manual clock stands, and the same stamp must turn up in the reclaimed
  // entry's exported_at.
  EXPECT_TRUE(text.starts_with("{\n  \"session_id\": \"ses_1\",\n  \"exported_at\": \"2023-11-14T22:13:20.000Z\",\n"))
      << text;
  auto doc = json::parse(text).value();
  EXPECT_EQ(doc.find("cloud_last_seq")->as_u64(), 7u);
  const auto& records = doc.find("records")->as_array();
  EXPECT_TRUE(json::to_string(records[6]).starts_with(R"({"run_id":"r1","local_seq":7,"status":"pending","local_only":false,"event":{)"))
      << json::to_string(records[6]);
  EXPECT_EQ(records[7].find("local_only")->as_bool(), true) << "past the cloud's last sequence number";
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_EQ(handoffs_->reclaimed_list().at(0).exported_at, "2023-11-14T22:13:20.000Z");

  auto refused = handoffs_->export_to("ses_1", tmp_.path());  // a directory cannot be written as a file
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "STORE");
  EXPECT_TRUE(refused.error().message().starts_with("local store: ")) << refused.error().message();
  EXPECT_TRUE(refused.error().details().is_null());

  auto none = handoffs_->export_records("ses_other");
  // A session that was never reclaimed still has the key, with null as its value.
  EXPECT_TRUE(none.find("cloud_last_seq")->is_null());
}

TEST_F(HandoffRegistry, StandaloneWorkingDirectory) {
  handoffs_->set_chats_dir(tmp_ / "chats");
  // Characters such as the slash and the space are dropped, not replaced, so the id cannot add a
  // directory level: "a/b c" becomes "abc".
  auto dir = handoffs_->standalone_workdir("a/b c");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, tmp_ / "chats" / "abc");
  EXPECT_TRUE(std::filesystem::is_directory(*dir));
  // Nothing of this id is left after the dropping, and an empty name would point at the chats
  // directory itself, so the call is refused.
  auto bad = handoffs_->standalone_workdir("./..");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "UNKNOWN");
  EXPECT_EQ(bad.error().message(), "unexpected response");
}

TEST_F(HandoffRegistry, CallRetriesNetworkErrorsUnderOneKey) {
  // An empty reply is no HTTP response, so the client sees a network error. Three of them use up
  // all the tries, and the last error is returned.
  for (int i = 0; i < 3; ++i) server_.push("POST", "/v1/x", Reply::raw_bytes(""));
  // The server also holds requests made before this point, so counts and indexes start from here.
  std::size_t from = server_.requests().size();
  auto r = call(zorvick::Method::Post, "/v1/x", json_of("{}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "NETWORK");
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size() - from, 3u);
  auto key = reqs[from].header("Idempotency-Key");
  ASSERT_TRUE(key);
  // The key must be the same on every try, so that a server which had already acted on the first
  // can recognize the repeat.
  EXPECT_EQ(reqs[from + 1].header("Idempotency-Key"), key);
  EXPECT_EQ(reqs[from + 2].header("Idempotency-Key"), key);

  server_.push("GET", "/v1/y", Reply::raw_bytes(""));
  server_.push("GET", "/v1/y", Reply::json(200, R"({"ok":1})"));
  from = server_.requests().size();
  auto ok = call(zorvick::Method::Get, "/v1/y", std::nullopt);
  ASSERT_TRUE(ok);
  // A GET is retried as well but carries no key.
  EXPECT_FALSE(server_.requests().at(from).header("Idempotency-Key"));

  server_.push("POST", "/v1/z", Reply::json(409, R"({"code":"STALE_EPOCH"})"));
  from = server_.requests().size();
  EXPECT_EQ(call(zorvick::Method::Post, "/v1/z", json_of("{}")).error().code(), "STALE_EPOCH");
  EXPECT_EQ(server_.requests().size() - from, 1u) << "refusals are not retried";
  // Comes last, because every call after it ends with SIGNED_OUT.
  sign_out();
  EXPECT_EQ(call(zorvick::Method::Get, "/v1/y", std::nullopt).error().code(), "SIGNED_OUT");
}

}  // namespace
