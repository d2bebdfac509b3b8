// The files of a session brought level before a handoff: a settled live folder instead of a
// full compare, otherwise one full run with the live task suspended and its base kept, and the
// too-large report; against the fake server with a stand-in live folder task.

#include <atomic>

#include "handoff_test_support.h"
#include "json/parse.h"
#include "rt/select.h"
#include "sync_engine/state.h"
#include "sync_live/live_sync.h"

namespace {

using namespace handoff_test;

// A live folder task that has caught up and answers flushes with `settled`.
struct Tasks {
  // Counts every start, while running counts the tasks alive now, so a restart shows as started 2
  // with running 1. Both are atomic because the coroutine and the test may touch them from
  // different threads.
  std::atomic<int> started{0};
  std::atomic<int> running{0};
  // The answer given to each flush. Setting it to false makes the sync take the full run.
  std::atomic<bool> settled{true};

  // The command channel is published before the caught-up flag. The fixture waits for that flag,
  // so a flush sent afterwards finds a task that can answer it.
  static boost::asio::awaitable<void> run(Tasks* self, sync_live::FolderTaskArgs args) {
    auto [tx, rx] = rt::channel<sync_live::Cmd>();
    args.shared->set_cmd(tx);
    args.shared->set_state(sync_live::FolderSyncState::Synced, std::nullopt);
    args.shared->set_caught_up_once(true);
    ++self->started;
    ++self->running;
    for (;;) {
      auto next = rt::until_cancelled(args.cancel, rx.pop());
      auto cmd = co_await std::move(next);
      // Two levels can be empty: the outer one when the task is cancelled, the inner one when the
      // channel yields no command. Either ends the loop.
      if (!cmd || !*cmd) break;
      // Commands other than a flush are taken from the channel and dropped.
      if (auto* f = std::get_if<sync_live::Cmd::Flush>(&(**cmd).v)) f->reply.answer(self->settled);
    }
    // The sender is withdrawn before running goes down, so once the count reads 0 no command can
    // be sent to a finished task. The decrement is the last use of self.
    args.shared->set_cmd(std::nullopt);
    --self->running;
  }
};

class HandoffFileSync : public HandoffFixture {
 protected:
  // The order matters: folder, stored path, base and server replies must be in place before
  // refresh starts the live task. The constructor returns only after the task has caught up, so
  // each test begins with one running task.
  HandoffFileSync() {
    fs::create_directories(tmp_ / "project");
    put("sync_folder_path:u1:f1", (tmp_ / "project").string());
    EXPECT_TRUE(store_->lock()->put("sync_base:f1", *json::parse(R"({"kept.txt":"aa"})")));
    server_.on("GET", "/v1/sync/folders",
               Reply::json(200, R"({"folders":[{"sync_folder_id":"f1","device_id":"d1","project_id":"p1","status":"active"}]})"));
    server_.on("GET", "/v1/sync/settings", Reply::json(200, R"({"effective_mode":"auto"})"));
    live_ = sync_live::LiveSync::create(
        zv_, devices_, store_, [](const std::string&) { return nullptr; },
        [this](sync_live::FolderTaskArgs args) { return Tasks::run(&tasks_, std::move(args)); }, clock_);
    handoffs_->set_live(live_);
    auto [tx, rx] = rt::channel<sync_live::SyncEvent>();
    handoffs_->set_sync_events(tx);
    sync_events_ = std::make_shared<rt::Receiver<sync_live::SyncEvent>>(std::move(rx));
    rt::block_on(live_->refresh(true));
    EXPECT_TRUE(eventually([&] { return live_->shared("f1") && live_->shared("f1")->caught_up(); }));
  }
  ~HandoffFileSync() override {
    // The coroutines hold a pointer to tasks_, so they must have ended before the members are
    // destroyed. That is why the destructor waits for the count to reach 0.
    live_->stop_all("shutdown");
    eventually([&] { return tasks_.running == 0; });
  }
  // The last argument picks the direction in the events: false gives push, true gives pull.
  auto sync() { return rt::block_on(handoffs_->sync_session_files(std::nullopt, "p1", "ses_1", false)); }
  std::vector<std::string> sync_events() {
    std::vector<std::string> out;
    while (auto e = sync_events_->try_pop()) out.push_back(json::to_string(e->serialize()));
    return out;
  }
  // The fixture's base is in the form of one object, which the first write moves to rows.
  bool base_stored() {
    auto held = store_->lock();
    auto old = held->get<json::Value>("sync_base:f1");
    return old && !*old && sync_live::read_base(*held, "f1").contains("kept.txt");
  }
  std::string session_state() {
    auto views = live_->sessions()->view("f1");
    return views.empty() ? "-" : json::to_string(views[0].serialize());
  }

  Tasks tasks_;
  std::shared_ptr<sync_live::LiveSync> live_;
  std::shared_ptr<rt::Receiver<sync_live::SyncEvent>> sync_events_;
};

TEST_F(HandoffFileSync, ASettledLiveFolderSkipsTheFullCompare) {
  // The flush is answered with true, so no channel is opened and nothing is compared. The done
  // event still goes out, with all its counts at 0.
  auto r = sync();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->first, "f1");
  EXPECT_EQ(sync_events(), std::vector<std::string>{
                               R"({"kind":"done","session_id":"ses_1","handoff_id":null,"direction":"push","files_pushed":0,)"
                               R"("files_pulled":0,"files_deleted":0,"bytes":0,"conflicts":0})"});
  EXPECT_TRUE(to("POST", "/v1/sync/folders/f1/channel").empty());
  EXPECT_EQ(tasks_.started, 1) << "the live task was never stopped";
  // No run took place, so the base is still in its first form.
  EXPECT_FALSE(base_stored());
  EXPECT_NE(session_state().find(R"("state":"synced")"), std::string::npos) << session_state();
}

TEST_F(HandoffFileSync, AnUnsettledFolderIsSuspendedForOneFullRunWhoseBaseIsKeptEvenWhenItFails) {
  tasks_.settled = false;
  // The full run fails at its first step, opening the channel. The reason in the event therefore
  // starts with "open_channel:".
  server_.on("POST", "/v1/sync/folders/f1/channel", Reply::json(503, R"({"code":"UNAVAILABLE"})"));
  auto r = sync();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "SYNC_FAILED");
  EXPECT_EQ(to("POST", "/v1/sync/folders/f1/channel").size(), 1u);
  EXPECT_TRUE(base_stored()) << "a failed run keeps the base it left";
  auto events = sync_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with(R"({"kind":"failed","session_id":"ses_1","handoff_id":null,"direction":"push","code":"SYNC_FAILED","reason":"open_channel:)"))
      << events[0];
  EXPECT_NE(session_state().find(R"("state":"failed")"), std::string::npos) << session_state();
  // The second start shows that the task was really stopped for the run, and the running count of
  // 1 that only one came back.
  EXPECT_TRUE(eventually([&] { return tasks_.started == 2 && tasks_.running == 1; })) << "the live task comes back";
}

TEST_F(HandoffFileSync, AProjectOverTheLearnedLimitStopsWithTheReport) {
  tasks_.settled = false;
  // The only file in the project, so the total is 64 bytes against the stored limit of 10.
  testing_support::write_file(tmp_ / "project" / "big.bin", std::string(64, 'b'));
  ASSERT_TRUE(store_->lock()->put("sync_limit:f1", std::uint64_t{10}));
  // The channel is answered with 200, so the failure cannot come from opening it as in the test
  // before.
  server_.on("POST", "/v1/sync/folders/f1/channel",
             Reply::json(200, R"({"channel_url":"/ch","ticket":"tk","user_excludes":[],"filter_rules_version":"2"})"));
  auto r = sync();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "PROJECT_TOO_LARGE");
  const std::string report = json::to_string(r.error().details());
  EXPECT_NE(report.find(R"("total_bytes":64,"limit_bytes":10)"), std::string::npos) << report;
  auto events = sync_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], R"({"kind":"failed","session_id":"ses_1","handoff_id":null,"direction":"push","code":"PROJECT_TOO_LARGE",)"
                       R"("reason":null,"details":)" + report + "}");
}

TEST_F(HandoffFileSync, WithoutAProjectOrItsFolderTheFilesAreMissing) {
  // Without a project there is no id to report, so the details are null. In the second case the
  // project is known but its directory is gone, and the details name it.
  auto none = rt::block_on(handoffs_->sync_session_files("H1", std::nullopt, "ses_1", true));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), "SYNC_FOLDER_MISSING");
  EXPECT_TRUE(none.error().details().is_null());
  fs::remove_all(tmp_ / "project");
  auto gone = sync();
  ASSERT_FALSE(gone);
  EXPECT_EQ(json::to_string(gone.error().details()), R"({"project_id":"p1"})");
  // Both events end at the reason: the project_id in the second error's details is not repeated in
  // its event.
  EXPECT_EQ(sync_events(), (std::vector<std::string>{
                               R"({"kind":"failed","session_id":"ses_1","handoff_id":"H1","direction":"pull","code":"SYNC_FOLDER_MISSING","reason":null})",
                               R"({"kind":"failed","session_id":"ses_1","handoff_id":null,"direction":"push","code":"SYNC_FOLDER_MISSING","reason":null})"}));
}

}  // namespace
