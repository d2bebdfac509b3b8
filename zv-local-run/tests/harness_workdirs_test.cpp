// Session working folders against the fake server (standalone chats, project folders, the
// projects root, invalid ids, failures), the permission-mode choice, and the chat sweep.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>

#include "devices_test_support.h"
#include "fake_program.h"
#include "harness/workdirs.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::json_of;
using testing_support::Reply;

class Workdirs : public devices_test::DevicesFixture {
 protected:
  Workdirs() {
    wd_ = std::make_shared<workdirs::SyncWorkdirs>("/data/projects", "/data/chats", zv_, devices_);
  }
  std::string resolve(const std::string& id) {
    auto r = rt::block_on(wd_->resolve(id));
    if (!r) return "error: " + r.error();
    return r->dir.string() + " " + r->permission_mode.value_or("-");
  }
  std::shared_ptr<workdirs::SyncWorkdirs> wd_;
};

TEST_F(Workdirs, ResolvesTheFolderOfEachKindOfSession) {
  put("sync_device:u1", "d-1");
  put("sync_folder_path:u1:f1", "/work/app");
  server_.on("GET", "/v1/sync/folders",
             Reply::json(200, R"({"folders":[{"sync_folder_id":"f1","device_id":"d-1","project_id":"p1","status":"active"}]})"));
  server_.push("GET", "/v1/sessions/s-1", Reply::json(200, R"({"standalone":true,"project_id":"p1","local_permission_mode":"full"})"));
  server_.push("GET", "/v1/sessions/s-2", Reply::json(200, R"({"project_id":" \t"})"));
  server_.push("GET", "/v1/sessions/s-3", Reply::json(200, R"({"project_id":"p1","control_side":"local","permission_mode":"auto"})"));
  server_.push("GET", "/v1/sessions/s-4", Reply::json(200, R"({"project_id":"p2","control_side":"local","permission_mode":"Auto"})"));
  server_.push("GET", "/v1/sessions/a..b", Reply::json(200, R"({})"));
  server_.push("GET", "/v1/sessions/%2F.%20", Reply::json(200, R"({})"));
  server_.push("GET", "/v1/sessions/gone", Reply::json(404, R"({"code":"NOT_FOUND","message":"no"})"));
  EXPECT_EQ(resolve("s-1"), "/data/chats/s-1 full");
  EXPECT_EQ(resolve("s-2"), "/data/chats/s-2 -");
  EXPECT_EQ(resolve("s-3"), "/work/app auto");
  EXPECT_EQ(resolve("s-4"), "/data/projects/s-4 -");
  EXPECT_EQ(resolve("a..b"), "/data/chats/ab -");
  EXPECT_EQ(resolve("/. "), "error: The session ID is invalid");
  EXPECT_TRUE(resolve("gone").starts_with("error: Failed to read the session: zorvick refused (404)")) << resolve("gone");
  server_.push("GET", "/v1/sessions/s-5", Reply::json(200, R"({"project_id":"p1"})"));
  server_.push("GET", "/v1/sync/folders", Reply::json(500, R"({"code":"BOOM"})"));
  EXPECT_TRUE(resolve("s-5").starts_with("error: Failed to read the sync folder: ")) << resolve("s-5");
}

TEST(WorkdirRules, PermissionModeChoice) {
  struct Case {
    const char* session;
    std::optional<std::string> mode;
  } cases[] = {
      {R"({"local_permission_mode":"full","control_side":"local","permission_mode":"ask"})", "full"},
      {R"({"local_permission_mode":"yolo","control_side":"cloud","permission_mode":"ask"})", std::nullopt},
      {R"({"local_permission_mode":"yolo","control_side":"local","permission_mode":"ask"})", "ask"},
      {R"({"control_side":"local","permission_mode":"Auto"})", std::nullopt},
      {R"({"permission_mode":"auto"})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(workdirs::permission_mode(json_of(c.session)), c.mode) << c.session;
  EXPECT_TRUE(workdirs::is_standalone(json_of(R"({"project_id":3})")));
  EXPECT_FALSE(workdirs::is_standalone(json_of(R"({"standalone":false,"project_id":"p"})")));
  EXPECT_EQ(workdirs::chat_dir("/c", "x/../y"), fs::path("/c/xy"));
}

TEST(ChatSweep, RemovesOnlyFoldersWhoseNewestEntryIsOld) {
  testing_support::TempDir tmp;
  fs::path root = tmp / "chats";
  auto make = [&](const fs::path& dir, std::chrono::hours h) {
    fs::create_directories(dir);
    std::ofstream(dir / "f") << "x";
    testing_support::set_age(dir / "f", h);
    testing_support::set_age(dir, h);
  };
  make(root / "old", std::chrono::hours(31 * 24));
  make(root / "fresh", std::chrono::hours(40 * 24));
  std::ofstream(root / "fresh" / "new") << "y";
  testing_support::set_age(root / "fresh" / "new", std::chrono::hours(24));
  testing_support::set_age(root / "fresh", std::chrono::hours(40 * 24));
  make(tmp / "target", std::chrono::hours(60 * 24));
  fs::create_directory_symlink(tmp / "target", root / "link");
  make(tmp / "inner-target", std::chrono::hours(60 * 24));
  fs::create_directory_symlink(tmp / "inner-target", root / "old" / "inner-link");
  testing_support::set_age(root / "old" / "inner-link", std::chrono::hours(31 * 24));
  testing_support::set_age(root / "old", std::chrono::hours(31 * 24));
  make(root / "kept", std::chrono::hours(90 * 24));

  auto now = std::chrono::system_clock::now();
  EXPECT_EQ(workdirs::sweep_chat_dirs(root, std::chrono::seconds(2'592'000), now, {"ke.pt"}), 1u);
  EXPECT_FALSE(fs::exists(root / "old"));
  EXPECT_TRUE(fs::exists(root / "fresh"));
  EXPECT_TRUE(fs::is_symlink(root / "link"));
  EXPECT_TRUE(fs::exists(tmp / "target" / "f"));
  EXPECT_TRUE(fs::exists(tmp / "inner-target" / "f")) << "links inside a removed folder are not followed";
  EXPECT_TRUE(fs::exists(root / "kept"));
  EXPECT_EQ(workdirs::sweep_chat_dirs(tmp / "missing", std::chrono::seconds(1), now, {}), 0u);
}

}  // namespace
