// The one-shot sync: its waits while the cloud copy attaches, a full run against the fake
// runner and what it stores, the failed directions per folder, and the count of local changes
// a push would send.

#include <gtest/gtest.h>

#include <mutex>

#include "eventually.h"
#include "fake_runner.h"
#include "fake_server.h"
#include "json/write.h"
#include "log_capture.h"
#include "rt/runtime.h"
#include "store/store.h"
#include "sync_live/state.h"
#include "sync_live/sync_once.h"
#include "temp_dir.h"
#include "test_remote.h"

namespace sync_live {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sync_engine::SyncError;
using sync_once::OnceOp;
using testing_support::eventually;
using testing_support::sha256_of;
using testing_support::TempDir;
using testing_support::write_file;

class SyncOnceTest : public ::testing::Test {
 protected:
  SyncOnceTest() : rt_(4, 2) {
    rt_.start();
    remote_->ticket = testing_support::channel_ticket(server_.base_url() + "/ch");
    auto root = local_.path();
    once_ = SyncOnce::create(
        store_, nullptr,
        [root](std::string id) -> boost::asio::awaitable<std::expected<sync_once::FolderCtx, sync_once::OnceFailure>> {
          if (id != "sf_1") co_return std::unexpected(sync_once::OnceFailure{"SYNC_FOLDER_MISSING", {}, {}});
          co_return sync_once::FolderCtx{id, "prj_1", root, "dev_here"};
        },
        [remote = remote_](const std::string&) { return remote; },
        []() -> boost::asio::awaitable<std::optional<std::string>> { co_return std::string("dev_here"); }, clock_);
  }
  ~SyncOnceTest() override { runner_.stop(); }

  std::expected<sync_once::OnceOutcome, sync_once::OnceFailure> run_once(OnceOp op, bool advance_clock) {
    auto result = std::make_shared<std::optional<std::expected<sync_once::OnceOutcome, sync_once::OnceFailure>>>();
    auto m = std::make_shared<std::mutex>();
    rt::spawn([](std::shared_ptr<SyncOnce> once, OnceOp op, decltype(result) out,
                 std::shared_ptr<std::mutex> m) -> boost::asio::awaitable<void> {
      auto running = once->run("sf_1", op, sync_once::kMethodWait);
      auto r = co_await std::move(running);
      std::lock_guard lock(*m);
      *out = std::move(r);
    }(once_, op, result, m));
    EXPECT_TRUE(eventually([&] {
      {
        std::lock_guard lock(*m);
        if (result->has_value()) return true;
      }
      if (advance_clock && clock_->sleepers() > 0) clock_->advance(1s);
      return false;
    }, 20s));
    std::lock_guard lock(*m);
    return std::move(**result);
  }

  rt::Runtime rt_;
  testing_support::FakeServer server_;
  TempDir local_;
  TempDir cloud_;
  testing_support::FakeRunner runner_{server_, cloud_.path()};
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>(1'741'079'100'000);
  std::shared_ptr<testing_support::TestRemote> remote_ = std::make_shared<testing_support::TestRemote>();
  std::shared_ptr<store::SharedStore> store_ = std::make_shared<store::SharedStore>(std::move(*store::Store::memory()));
  std::shared_ptr<SyncOnce> once_;
};

TEST_F(SyncOnceTest, WaitsWhileTheCloudCopyAttachesThenGivesUp) {
  testing_support::LogCapture logs("info");
  remote_->attaching = true;
  auto r = run_once(OnceOp::Push, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "SYNC_FAILED");
  EXPECT_EQ(r.error().message, "open_channel:ENV_NOT_READY:attaching");
  std::vector<std::string> delays;
  for (const auto& l : logs.lines()) {
    auto at = l.find("once: cloud copy still attaching, retrying");
    if (at == std::string::npos) continue;
    auto d = l.find("delay_ms=");
    delays.push_back(l.substr(d + 9, l.find_first_of(" \n", d + 9) - d - 9));
  }
  EXPECT_EQ(delays, (std::vector<std::string>{"2000", "4000", "8000", "15000", "15000", "15000", "15000", "15000"}));
  EXPECT_EQ(logs.count("once: cloud copy still attaching, giving up"), 1u);
  EXPECT_EQ(once_->failed_directions("sf_1"), std::vector<Direction>{Direction::Push});
}

TEST_F(SyncOnceTest, FullRunStoresBaseAndConfirmationAndClearsTheFailedDirection) {
  write_file(local_ / "a.txt", "here");
  write_file(cloud_ / "b.txt", "there");
  runner_.start();
  remote_->attaching = true;
  ASSERT_FALSE(run_once(OnceOp::Now, true));
  remote_->attaching = false;
  auto r = run_once(OnceOp::Now, false);
  ASSERT_TRUE(r) << r.error().code << " " << r.error().message.value_or("");
  EXPECT_EQ(r->route, "tier_a");
  EXPECT_TRUE(once_->failed_directions("sf_1").empty());
  auto locked = store_->lock();
  auto base = read_base(*locked, "sf_1");
  EXPECT_EQ(base.at("a.txt"), sha256_of("here"));
  EXPECT_EQ(base.at("b.txt"), sha256_of("there"));
  // The first run waited 89 s on the manual clock before it gave up.
  EXPECT_EQ(read_synced_at(*locked, "sf_1"), "2025-03-04T09:06:29Z");
}

TEST_F(SyncOnceTest, StoredLimitReplacesTheDefaultProjectSize) {
  write_file(local_ / "a.txt", std::string(5000, 'a'));
  {
    auto locked = store_->lock();
    ASSERT_TRUE(locked->put(sync_once::limit_key("sf_1"), std::uint64_t{1000}));
  }
  runner_.start();
  auto r = run_once(OnceOp::Push, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "PROJECT_TOO_LARGE");
  ASSERT_TRUE(r.error().details);
  EXPECT_NE(json::to_string(*r.error().details).find("\"limit_bytes\":1000"), std::string::npos)
      << json::to_string(*r.error().details);
}

TEST(SyncOnceBooks, FailedDirectionsAndLocalChangesAhead) {
  sync_once::RetryBook book;
  book.record("f", OnceOp::Push, false);
  book.record("f", OnceOp::Pull, false);
  EXPECT_EQ(book.failed("f"), (std::vector<Direction>{Direction::Push, Direction::Pull}));
  book.record("f", OnceOp::Pull, true);
  EXPECT_EQ(book.failed("f"), std::vector<Direction>{Direction::Push});
  book.record("f", OnceOp::Now, true);
  EXPECT_TRUE(book.failed("f").empty());

  TempDir dir;
  write_file(dir / "same.txt", "same");
  write_file(dir / "changed.txt", "new");
  write_file(dir / "new.txt", "new file");
  fs::create_directories(dir / "d");
  sync_engine::SyncBase base = {
      {"same.txt", sha256_of("same")}, {"changed.txt", sha256_of("old")}, {"gone.txt", sha256_of("x")}, {"d", "dir"}};
  auto n = sync_once::ahead(dir.path(), {}, base);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);  // changed, new, gone; the directory does not count
}

}  // namespace
}  // namespace sync_live
