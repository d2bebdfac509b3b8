// Locating a conflict by id: this computer's folders first, then the user's other computers.

#include "devices_test_support.h"
#include "sync_engine/conflict_locate.h"

namespace {

using namespace devices_test;

// Checks how conflicts::locate turns a conflict id into a local folder and its paths, or into an
// error that says why it cannot. The string helpers build the JSON bodies a scripted server hands
// out, and put stores the device id and local folder paths the lookup starts from. Replies queued
// for the same method and path are meant to be used in the order pushed, so that order decides
// which folder seems to hold the conflict.
std::string folder(const std::string& id, const std::string& device) {
  return R"({"sync_folder_id":")" + id + R"(","device_id":")" + device + R"(","project_id":"p","status":"active"})";
}
std::string conflicts(const std::string& items) { return R"({"conflicts":[)" + items + "]}"; }
// extra is raw JSON spliced in behind copy_path, so it has to bring its own leading comma; nothing
// is escaped.
std::string conflict(const std::string& id, const std::string& path, const std::string& copy_path,
                     const std::string& extra = "") {
  return R"({"conflict_id":")" + id + R"(","path":")" + path + R"(","copy_path":")" + copy_path + "\"" + extra + "}";
}

class Locate : public DevicesFixture {
 protected:
  std::expected<conflicts::LocatedConflict, conflicts::ConflictError> locate(const std::string& id) {
    return rt::block_on(conflicts::locate(devices_, zv_, id));
  }
};

TEST_F(Locate, FirstLocalFolderThatListsIt) {
  put("sync_device:u1", "d1");
  put("sync_folder_path:u1:f2", "/work/f2");
  put("sync_folder_path:u1:f3", "/work/f3");
  server_.push("GET", "/v1/sync/folders", Reply::json(200, R"({"folders":[)" + folder("f1", "d1") + "," +
                                                               folder("f2", "d1") + "," + folder("f3", "d1") + "]}"));
  // f1 has no stored path yet is still asked, and gets this reply; f2 gets the next one. With the
  // folder list that makes the 3 requests counted below, and the reply meant for f3 stays unused.
  server_.push("GET", "/v1/sync/conflicts", Reply::json(200, conflicts(conflict("c2", "a", "b"))));
  server_.push("GET", "/v1/sync/conflicts", Reply::json(200, conflicts(R"("junk",)" + conflict("c1", "x.txt", "x (c).txt"))));
  server_.push("GET", "/v1/sync/conflicts", Reply::json(200, conflicts(conflict("c1", "other", "other2"))));
  auto found = locate("c1");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->sync_folder_id, "f2");
  EXPECT_EQ(found->root, "/work/f2");
  EXPECT_EQ(found->path, "x.txt");
  EXPECT_EQ(found->copy_path, "x (c).txt");
  EXPECT_EQ(found->copy_side, "cloud");
  EXPECT_EQ(server_.requests().size(), 3u) << "no folder after the first holder is asked";
}

TEST_F(Locate, RefusalsInOrder) {
  put("sync_device:u1", "d1");
  put("sync_folder_path:u1:f1", "/work/f1");
  struct Case {
    std::string listed;
    const char* code;
  };
  // Each entry has the right id but paths that cannot be used: an empty copy path, a .. step, an
  // absolute path. They are reported as not found instead of being returned with a root.
  const Case cases[] = {
      {conflict("c1", "a", "", R"(,"copy_side":"local")"), "CONFLICT_NOT_FOUND"},
      {conflict("c1", "a", "x/../b"), "CONFLICT_NOT_FOUND"},
      {conflict("c1", "/abs", "b"), "CONFLICT_NOT_FOUND"},
  };
  for (const Case& c : cases) {
    server_.push("GET", "/v1/sync/folders", Reply::json(200, R"({"folders":[)" + folder("f1", "d1") + "]}"));
    server_.push("GET", "/v1/sync/conflicts", Reply::json(200, conflicts(c.listed)));
    auto r = locate("c1");
    ASSERT_FALSE(r) << c.listed;
    EXPECT_EQ(r.error().code(), c.code) << c.listed;
  }
  // Held by a folder of this computer without a local path here: not searched further.
  server_.push("GET", "/v1/sync/folders", Reply::json(200, R"({"folders":[)" + folder("f9", "d1") + "]}"));
  server_.push("GET", "/v1/sync/conflicts", Reply::json(200, conflicts(conflict("c1", "a", "b"))));
  EXPECT_EQ(locate("c1").error().code(), "FOLDER_NOT_AUTHORIZED");

  // A failed folder list ends the lookup with the server's own code, not with a not-found answer.
  server_.push("GET", "/v1/sync/folders", Reply::json(503, R"({"code":"BUSY"})"));
  EXPECT_EQ(locate("c1").error().code(), "BUSY");
}

TEST_F(Locate, OnAnotherComputerOrNowhere) {
  // Never registered: nothing local; every folder of the user is searched.
  server_.push("GET", "/v1/sync/folders",
               Reply::json(200, R"({"folders":[{"sync_folder_id":"f0"},)" + folder("f5", "d5") + "," + folder("f6", "d6") + "]}"));
  // f0 carries no device_id and is skipped: this empty list answers f5 and the next one f6, which
  // is why d6 is named below. Had f0 been asked, the holder would have come out as f5 on d5.
  server_.push("GET", "/v1/sync/conflicts", Reply::json(200, conflicts("")));
  server_.push("GET", "/v1/sync/conflicts", Reply::json(200, conflicts(conflict("c1", "a", "b"))));
  server_.push("GET", "/v1/devices", Reply::json(200, R"({"devices":[)" + device_answer("d5") + "]}"));
  auto r = locate("c1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "CONFLICT_ON_OTHER_DEVICE");
  EXPECT_EQ(json::to_string(*r.error().details()), R"({"device_id":"d6","device_name":null})");

  // Registered: this computer's own folders are not searched twice.
  put("sync_device:u1", "d1");
  server_.push("GET", "/v1/sync/folders", Reply::json(200, R"({"folders":[)" + folder("f1", "d1") + "]}"));
  server_.push("GET", "/v1/sync/conflicts", Reply::json(200, conflicts("")));
  server_.push("GET", "/v1/sync/folders", Reply::json(200, R"({"folders":[)" + folder("f1", "d1") + "," + folder("f5", "d5") + "]}"));
  server_.push("GET", "/v1/sync/conflicts", Reply::json(200, conflicts(conflict("c1", "a", "b"))));
  server_.push("GET", "/v1/devices", Reply::json(200, R"({"devices":[)" + device_answer("d5") + "]}"));
  // The log still holds the requests of the first half, so the checks count from here. The five
  // are: own folders, conflicts of f1, all folders, conflicts of f5, devices.
  std::size_t from = server_.requests().size();
  r = locate("c1");
  ASSERT_FALSE(r);
  EXPECT_EQ(json::to_string(*r.error().details()), R"({"device_id":"d5","device_name":"Box"})");
  auto reqs = server_.requests();
  EXPECT_EQ(reqs.size() - from, 5u);
  EXPECT_EQ(reqs[from + 3].target, "/v1/sync/conflicts?sync_folder_id=f5");

  // An empty list and a body with no folders member both count as having no folders.
  server_.push("GET", "/v1/sync/folders", Reply::json(200, R"({"folders":[]})"));
  server_.push("GET", "/v1/sync/folders", Reply::json(200, "{}"));
  EXPECT_EQ(locate("c1").error().code(), "CONFLICT_NOT_FOUND");
}

}  // namespace
