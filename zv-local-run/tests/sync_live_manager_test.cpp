// The live sync manager against the fake server, with a stand-in folder task: which folders get
// a task, the modes, suspension by exclusive runs, sign-out, and the shared record's events and
// flush.

#include <atomic>

#include "devices_test_support.h"
#include "rt/select.h"
#include "sync_live/live_sync.h"
#include "temp_dir.h"

namespace {

using namespace devices_test;
using sync_live::FolderSyncState;

// `extra` is spliced in right after the status, so it has to bring its own leading comma. An extra
// with another "status" leaves two of that key in the object, and the paused folders in the mode
// test count on the later one being read.
std::string folder(const std::string& id, const std::string& project, const std::string& extra = "") {
  return R"({"sync_folder_id":")" + id + R"(","device_id":"d1","project_id":")" + project +
         R"(","status":"active")" + extra + "}";
}

// Records every start and runs until cancelled, answering flushes with `settled`.
struct Tasks {
  std::mutex m;
  std::vector<sync_live::FolderTaskArgs> started;
  std::atomic<int> running{0};
  bool settled = true;

  // The coroutine holds its own share of `self`, so the records outlive the fixture if it ends
  // first. Command channel and state are in place before `running` goes up, so a test that has
  // seen the count can flush at once; on the way out the channel is withdrawn before the count
  // drops.
  static boost::asio::awaitable<void> run(std::shared_ptr<Tasks> self, sync_live::FolderTaskArgs args) {
    auto [tx, rx] = rt::channel<sync_live::Cmd>();
    args.shared->set_cmd(tx);
    args.shared->set_state(FolderSyncState::Syncing, std::nullopt);
    ++self->running;
    {
      std::lock_guard lock(self->m);
      self->started.push_back(args);
    }
    for (;;) {
      auto next = rt::until_cancelled(args.cancel, rx.pop());
      auto cmd = co_await std::move(next);
      // Either layer being empty ends the loop, the wait having been cancelled or the channel
      // having no more commands. Commands other than a flush are taken and dropped.
      if (!cmd || !*cmd) break;
      if (auto* f = std::get_if<sync_live::Cmd::Flush>(&(**cmd).v)) f->reply.answer(self->settled);
    }
    args.shared->set_cmd(std::nullopt);
    --self->running;
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return started.size();
  }
  // Needs at least one recorded start, as back() on an empty vector is undefined. The caller gets
  // a copy, yet cancelling the copy's token stops the running task, which the half-hour test
  // relies on.
  sync_live::FolderTaskArgs last() {
    std::lock_guard lock(m);
    return started.back();
  }
};

class LiveManager : public DevicesFixture {
 protected:
  // Stores a device id and a local path for a, B and c but none for x, which makes x the folder
  // without a directory. The upper-case B lets the status test tell byte order from alphabetical
  // order.
  LiveManager() {
    put("sync_device:u1", "d1");
    for (const char* id : {"a", "B", "c"}) {
      std::filesystem::create_directories(dir_ / id);
      put(std::string("sync_folder_path:u1:") + id, (dir_ / id).string());
    }
    live_ = sync_live::LiveSync::create(
        zv_, devices_, store_, [](const std::string&) { return nullptr; },
        // Owned by the tasks too: one spawned just before the teardown starts after it.
        [tasks = tasks_](sync_live::FolderTaskArgs args) { return Tasks::run(tasks, std::move(args)); }, clock_);
    auto [tx, rx] = rt::channel<sync_live::SyncEvent>();
    live_->set_events(tx);
    events_ = std::make_shared<rt::Receiver<sync_live::SyncEvent>>(std::move(rx));
  }
  // stop_all() comes first so that the tasks are told to end; the wait then keeps the temporary
  // folder and the server in place while the running count falls to zero.
  ~LiveManager() override {
    live_->stop_all("shutdown");
    eventually([&] { return tasks_->running == 0; });
  }
  void listing(const std::string& folders, const std::string& mode = "auto") {
    server_.on("GET", "/v1/sync/folders", Reply::json(200, R"({"folders":[)" + folders + "]}"));
    server_.on("GET", "/v1/sync/settings", Reply::json(200, R"({"effective_mode":")" + mode + R"("})"));
  }
  void refresh(bool force = false) { rt::block_on(live_->refresh(force)); }
  // A folder with no record reads as "-", and one without a reason keeps the slash, as in
  // "syncing/".
  std::string state(const std::string& id) {
    auto s = live_->shared(id);
    if (!s) return "-";
    auto st = s->status();
    return std::string(sync_live::to_word(st.state)) + "/" + st.reason.value_or("");
  }
  std::size_t requests_to(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path() == path;
    return n;
  }

  testing_support::TempDir tmp_;
  std::filesystem::path dir_ = tmp_.path();
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  std::shared_ptr<Tasks> tasks_ = std::make_shared<Tasks>();
  std::shared_ptr<sync_live::LiveSync> live_;
  std::shared_ptr<rt::Receiver<sync_live::SyncEvent>> events_;
};

TEST_F(LiveManager, RefreshStartsListedFoldersWithADirectory) {
  // Two projects are listed but a single settings request is expected: a and B share p1, and x
  // drops out for want of a directory before p2 would be asked about.
  listing(folder("a", "p1") + "," + folder("B", "p1") + "," + folder("x", "p2"));
  refresh();
  EXPECT_EQ(requests_to("/v1/sync/settings"), 1u) << "one question per project";
  ASSERT_TRUE(eventually([&] { return tasks_->count() == 2; }));
  EXPECT_EQ(tasks_->last().options.device_id, "d1");
  EXPECT_EQ(tasks_->last().options.project_id, "p1");
  auto status = live_->status();
  ASSERT_EQ(status.size(), 2u) << "x has no local directory";
  EXPECT_EQ(status[0].sync_folder_id, "B");
  EXPECT_EQ(status[1].sync_folder_id, "a");
  EXPECT_TRUE(eventually([&] { return state("a") == "syncing/"; }));

  refresh();
  EXPECT_EQ(tasks_->count(), 2u) << "running tasks are left alone";
  listing(folder("a", "p1"));
  refresh();
  EXPECT_EQ(live_->shared("B"), nullptr);
  EXPECT_TRUE(eventually([&] { return tasks_->running == 1; }));
}

TEST_F(LiveManager, ModesFromTheServerAndTheUser) {
  listing(folder("a", "p1", R"(,"pause_reason":"conflict","status":"paused")") + "," +
          folder("B", "p1", R"(,"status":"paused")"));
  refresh();
  EXPECT_EQ(state("B"), "paused/user");
  ASSERT_TRUE(eventually([&] { return state("a") == "syncing/"; })) << "a conflict pause stays live";

  // A new folder whose project settings cannot be read waits in manual mode.
  server_.on("GET", "/v1/sync/folders", Reply::json(200, R"({"folders":[)" + folder("c", "p3") + "]}"));
  server_.on("GET", "/v1/sync/settings", Reply::json(500, "{}"));
  refresh();
  EXPECT_EQ(state("c"), "offline/mode_manual");
  // Unpausing by hand starts the folder although its mode was read as manual. The wish does not
  // outlast a successful read: the next listing says manual and the folder goes offline again,
  // until a listing with auto brings it back.
  live_->set_paused("c", false);
  ASSERT_TRUE(eventually([&] { return state("c") == "syncing/"; }));
  listing(folder("c", "p3"), "manual");
  refresh();
  EXPECT_EQ(state("c"), "offline/mode_manual");
  listing(folder("c", "p3"));
  refresh();
  EXPECT_TRUE(eventually([&] { return state("c") == "syncing/"; }));
  live_->set_paused("c", true);
  EXPECT_TRUE(live_->user_paused("c"));
  EXPECT_EQ(state("c"), "paused/user");
}

TEST_F(LiveManager, TierAOnlyFoldersWaitHalfAnHour) {
  listing(folder("a", "p1"));
  refresh();
  ASSERT_TRUE(eventually([&] { return tasks_->running == 1; }));
  auto shared = live_->shared("a");
  // The task finds the runner lacks live sync and ends.
  tasks_->last().cancel.cancel();
  ASSERT_TRUE(eventually([&] { return tasks_->running == 0; }));
  // The test sets the state itself, since the recording task never gives this reason. From here
  // the wait is 1,800 seconds: after 1,799 a refresh starts nothing, and one second more lets the
  // next refresh start the task.
  shared->set_state(FolderSyncState::Offline, "tier_a_only");
  std::size_t starts = tasks_->count();
  clock_->advance(std::chrono::seconds(1'799));
  refresh();
  EXPECT_EQ(tasks_->count(), starts);
  clock_->advance(std::chrono::seconds(1));
  refresh();
  EXPECT_TRUE(eventually([&] { return tasks_->count() == starts + 1; }));

  tasks_->last().cancel.cancel();
  ASSERT_TRUE(eventually([&] { return tasks_->running == 0; }));
  shared->set_state(FolderSyncState::Error, "local_io");
  refresh();
  EXPECT_EQ(tasks_->count(), starts + 1) << "an error waits for a forced apply";
  refresh(true);
  EXPECT_TRUE(eventually([&] { return tasks_->count() == starts + 2; }));
}

TEST_F(LiveManager, SuspendStopsTheTaskUntilTheLastGuardGoes) {
  listing(folder("a", "p1"));
  refresh();
  ASSERT_TRUE(eventually([&] { return state("a") == "syncing/"; }));
  auto first = rt::block_on(live_->suspend("a"));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->was_live());
  EXPECT_EQ(tasks_->running, 0) << "the suspend waited for the task";
  EXPECT_EQ(state("a"), "offline/suspended");
  auto second = rt::block_on(live_->suspend("a"));
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->was_live());
  refresh(true);
  EXPECT_EQ(tasks_->count(), 1u);
  // The request for a resync is made on the guard that goes last. Dropping the first one starts
  // nothing, since the second still holds the folder; when that goes too, the new task's arguments
  // carry resync.
  second->resync_on_resume();
  first.reset();
  EXPECT_EQ(tasks_->count(), 1u);
  second.reset();
  ASSERT_TRUE(eventually([&] { return tasks_->count() == 2; }));
  EXPECT_TRUE(tasks_->last().resync);
  EXPECT_FALSE(rt::block_on(live_->suspend("nope")));
}

TEST_F(LiveManager, SignedOutStopsEverything) {
  listing(folder("a", "p1"));
  refresh();
  ASSERT_TRUE(eventually([&] { return tasks_->running == 1; }));
  // Taken before the sign-out, because refresh() then empties the manager's list and the final
  // state can be read only through a record held here.
  auto shared = live_->shared("a");
  sign_out();
  refresh();
  EXPECT_TRUE(live_->status().empty());
  EXPECT_EQ(sync_live::to_word(shared->state()), "offline");
  EXPECT_EQ(shared->status().reason, "signed_out");
  EXPECT_TRUE(eventually([&] { return tasks_->running == 0; }));
}

TEST_F(LiveManager, SharedRecordEventsAndFlush) {
  sync_live::FolderShared shared("f", "p", std::nullopt, clock_);
  EXPECT_FALSE(rt::block_on(shared.flush(std::chrono::seconds(1)))) << "no task to ask";

  listing(folder("a", "p1"));
  refresh();
  ASSERT_TRUE(eventually([&] { return tasks_->running == 1; }));
  auto a = live_->shared("a");
  EXPECT_TRUE(rt::block_on(a->flush(std::chrono::seconds(5))));
  tasks_->settled = false;
  EXPECT_FALSE(rt::block_on(a->flush(std::chrono::seconds(5))));

  std::vector<std::string> states;
  while (auto e = events_->try_pop()) {
    if (auto* s = std::get_if<sync_live::SyncEvent::State>(&e->variant)) states.push_back(s->since);
  }
  const std::string since = a->status().since;
  // Three calls, one event: the folder is Syncing already, the step to Synced counts, and
  // repeating Synced does not. The three seconds passed in between are what makes `since` differ.
  a->set_state(FolderSyncState::Syncing, std::nullopt);
  clock_->advance(std::chrono::seconds(3));
  a->set_state(FolderSyncState::Synced, std::nullopt);
  a->set_state(FolderSyncState::Synced, std::nullopt);
  std::size_t n = 0;
  while (auto e = events_->try_pop()) n += e->kind() == "state";
  EXPECT_EQ(n, 1u);
  EXPECT_NE(a->status().since, since);
  a->set_caught_up_once(true);
  EXPECT_TRUE(a->caught_up());
  a->set_state(FolderSyncState::Error, "x");
  a->set_state(FolderSyncState::Synced, std::nullopt);
  EXPECT_FALSE(a->caught_up()) << "leaving live forgets the caught-up mark";
}

}  // namespace
