// The device and sync-folder queries: listings mapped to desktop rows, the local folders of a
// project, this computer's view, the conflict calls, and the folder naming helpers.

#include "devices/conflicts.h"
#include "devices/folder_names.h"
#include "devices_test_support.h"

namespace {

using namespace devices_test;

// Builds one folder record as JSON text. The ids are pasted in unescaped, so they must hold no
// quotes or backslashes, and extra has to begin with its own comma.
std::string folder(const std::string& id, const std::string& device, const std::string& project,
                   const std::string& extra = "") {
  return R"({"sync_folder_id":")" + id + R"(","device_id":")" + device + R"(","project_id":")" + project +
         R"(","status":"active")" + extra + "}";
}

// Wraps the records in the listing object the server sends, with commas only between them; an
// empty list gives a valid empty array.
std::string folders(std::initializer_list<std::string> list) {
  std::string out = R"({"folders":[)";
  bool first = true;
  for (const auto& f : list) {
    if (!first) out += ',';
    out += f;
    first = false;
  }
  return out + "]}";
}

class Queries : public DevicesFixture {};

TEST_F(Queries, DeviceListingMapsRowsAndRefusesABadElement) {
  server_.push("GET", "/v1/devices",
               Reply::json(200, R"({"devices":[)"
                                R"({"device_id":"d-a","client_device_id":"cd-9","name":"Other","platform":"macos","status":"active","created_at":"t","last_seen_at":"2024-01-01T00:00:00Z"},)"
                                R"({"device_id":"d-b","client_device_id":"cd-1","name":"Box","platform":"linux","status":"revoked","created_at":"t","client_version":"9"}]})"));
  auto rows = rt::block_on(devices_->list_devices(zv_));
  ASSERT_TRUE(rows) << rows.error().message();
  // The current row is the one whose client_device_id is this computer's, cd-1, even though it is
  // revoked. A missing last_seen_at becomes null, and created_at and client_version are dropped.
  EXPECT_EQ(json::to_string(devices::DeviceRow::list_to_value(*rows)),
            R"([{"deviceId":"d-a","name":"Other","platform":"macos","status":"active","lastSeenAt":"2024-01-01T00:00:00Z","current":false},)"
            R"({"deviceId":"d-b","name":"Box","platform":"linux","status":"revoked","lastSeenAt":null,"current":true}])");

  // An incomplete element, a missing devices list and a bare null all fail the whole call with the
  // same error. A bad row is not skipped, so the caller never gets a partial list.
  for (const char* bad : {R"({"devices":[{"device_id":"d-a"}]})", R"({"items":[]})", "null"}) {
    server_.push("GET", "/v1/devices", Reply::json(200, bad));
    auto r = rt::block_on(devices_->list_devices(zv_));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code(), "UNKNOWN");
    EXPECT_EQ(r.error().message(), "unexpected response");
  }

  sign_out();
  auto r = rt::block_on(devices_->list_devices(zv_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "SIGNED_OUT");
}

TEST_F(Queries, NeverRegisteredHasNoFoldersAndAsksNothing) {
  auto rows = rt::block_on(devices_->list_sync_folders(zv_));
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  auto known = rt::block_on(devices_->known_folders_for_project(zv_, "p1"));
  ASSERT_TRUE(known);
  // Two layers: the outer result says the call worked, the inner empty optional says no folder is
  // known. Having no stored device id is not an error.
  EXPECT_EQ(*known, std::nullopt);
  auto local = rt::block_on(devices::local_device(devices_, zv_));
  EXPECT_EQ(json::to_string(local.serialize()), R"({"name":"Box","platform":"linux","deviceId":null})");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Queries, SignedOutAnswersAbsentOrSignedOut) {
  // The stored id belongs to u1, and the keys carry the user id. With nobody signed in it cannot
  // be looked up, so the listing fails with SIGNED_OUT while the other lookups answer absent.
  put("sync_device:u1", "d-1");
  sign_out();
  auto rows = rt::block_on(devices_->list_sync_folders(zv_));
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().code(), "SIGNED_OUT");
  EXPECT_EQ(rt::block_on(devices::current_device(devices_, zv_)), std::nullopt);
  EXPECT_EQ(rt::block_on(devices::stored_folder_path(devices_, zv_, "f1")), std::nullopt);
  EXPECT_EQ(json::to_string(rt::block_on(devices::local_device(devices_, zv_)).serialize()),
            R"({"name":"Box","platform":"linux","deviceId":null})");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Queries, FolderRowsCarryTheLocalLabel) {
  // The space and the slash in the id check that it is percent-encoded in the query, as d%201%2Fx.
  put("sync_device:u1", "d 1/x");
  put("sync_folder_path:u1:f1", "/home/me/code/app");
  put("sync_folder_path:u1:f3", "C:\\Users\\me\\proj");
  // f2 has a path only under another user, so its row below must have a null label.
  put("sync_folder_path:u2:f2", "/other/user");
  server_.push("GET", "/v1/sync/folders",
               Reply::json(200, folders({folder("f1", "d 1/x", "p1", R"(,"open_conflicts":2,"user_excludes":["a"])"),
                                         folder("f2", "d 1/x", "p2", R"(,"error":"boom","display_name":"n")"),
                                         folder("f3", "d 1/x", "p3")})));
  auto rows = rt::block_on(devices_->list_sync_folders(zv_));
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(server_.requests().at(0).target, "/v1/sync/folders?device_id=d%201%2Fx");
  // The label is the last two parts of the stored path, split at backslashes too: C:\Users\me\proj
  // gives me/proj. Fields the server left out become null, except openConflicts, which becomes 0,
  // and userExcludes, which becomes an empty list.
  EXPECT_EQ(json::to_string(devices::SyncFolderRow::list_to_value(*rows)),
            R"([{"syncFolderId":"f1","deviceId":"d 1/x","projectId":"p1","status":"active","error":null,"openConflicts":2,"lastSyncedAt":null,"localLabel":"code/app","pauseReason":null,"displayName":null,"userExcludes":["a"]},)"
            R"({"syncFolderId":"f2","deviceId":"d 1/x","projectId":"p2","status":"active","error":"boom","openConflicts":0,"lastSyncedAt":null,"localLabel":null,"pauseReason":null,"displayName":"n","userExcludes":[]},)"
            R"({"syncFolderId":"f3","deviceId":"d 1/x","projectId":"p3","status":"active","error":null,"openConflicts":0,"lastSyncedAt":null,"localLabel":"me/proj","pauseReason":null,"displayName":null,"userExcludes":[]}])");

  server_.push("GET", "/v1/sync/folders", Reply::json(200, R"({"folders":[{"sync_folder_id":"f1"}]})"));
  auto bad = rt::block_on(devices_->list_sync_folders(zv_));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "UNKNOWN");
}

TEST_F(Queries, LocalFoldersOfAProject) {
  put("sync_device:u1", "d-1");
  put("sync_folder_path:u1:f2", "/work/p1-second");
  put("sync_folder_path:u1:f4", "/work/p1-old-device");
  put("sync_folder_path:u1:f9", "/work/other-project");
  // The fake server sends this same listing whatever the query asks, so the filtering by project
  // has to happen in the client. f9 has a path but the wrong project, f1 has no stored path, and
  // f4 belongs to device d-0.
  const std::string listing = folders({folder("f9", "d-1", "p9"), folder("f1", "d-1", "p1"),
                                       folder("f2", "d-1", "p1"), folder("f4", "d-0", "p1")});
  server_.push("GET", "/v1/sync/folders", Reply::json(200, listing));
  auto known = rt::block_on(devices_->known_folders_for_project(zv_, "p1"));
  ASSERT_TRUE(known);
  // f9 is passed over for its project and f1 for its missing path, which leaves f2.
  EXPECT_EQ(*known, (devices::LocalFolder{"f2", "/work/p1-second"}));

  // Every device's folders of the project, also those of an earlier device id of this computer.
  server_.push("GET", "/v1/sync/folders", Reply::json(200, listing));
  // The & and = in this id would add a query parameter if sent raw; the target checked below has
  // them encoded.
  auto paths = rt::block_on(devices_->folder_for_project(zv_, "p1&x=1"));
  ASSERT_TRUE(paths);
  EXPECT_TRUE(paths->empty());  // no folder's project id is "p1&x=1"
  server_.push("GET", "/v1/sync/folders", Reply::json(200, listing));
  paths = rt::block_on(devices_->folder_for_project(zv_, "p1"));
  ASSERT_TRUE(paths);
  // The paths come in the listing's order. f1 is left out because this computer has no path for
  // it, while f4 counts despite its other device id.
  EXPECT_EQ(*paths, (std::vector<std::filesystem::path>{"/work/p1-second", "/work/p1-old-device"}));

  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/v1/sync/folders?device_id=d-1");
  EXPECT_EQ(reqs[1].target, "/v1/sync/folders?project_id=p1%26x%3D1");
  EXPECT_EQ(rt::block_on(devices::stored_folder_path(devices_, zv_, "f2")), "/work/p1-second");
  EXPECT_EQ(rt::block_on(devices::current_device(devices_, zv_)), "d-1");
}

TEST_F(Queries, Conflicts) {
  server_.push("GET", "/v1/sync/conflicts", Reply::json(200, R"({"conflicts":[{"conflict_id":"c1","path":"a"}]})"));
  // An answer without a conflicts list is read as no conflicts, whereas the device listing treats
  // a missing list as an error.
  server_.push("GET", "/v1/sync/conflicts", Reply::json(200, R"({"other":1})"));
  auto open = rt::block_on(conflicts::list_remote(zv_, "f/1", std::string("open")));
  ASSERT_TRUE(open);
  ASSERT_EQ(open->size(), 1u);
  // The records are handed on as the server sent them, without mapping to rows.
  EXPECT_EQ(json::to_string(open->at(0)), R"({"conflict_id":"c1","path":"a"})");
  auto none = rt::block_on(conflicts::list_remote(zv_, "f1", std::nullopt));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Posting a resolution takes two calls, resolve and then ack. A refused resolve ends it there
  // and its code reaches the caller.
  server_.push("POST", "/v1/sync/conflicts/c1:resolve", Reply::json(409, R"({"code":"STALE"})"));
  auto refused = rt::block_on(conflicts::post_resolution(zv_, "c1", "keep_local"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "STALE");
  server_.push("POST", "/v1/sync/conflicts/c1:resolve", Reply::json(200, R"({"ok":true})"));
  server_.push("POST", "/v1/sync/conflicts/c1:ack", Reply::json(200, R"({"acked":true})"));
  auto acked = rt::block_on(conflicts::post_resolution(zv_, "c1", "keep_local"));
  ASSERT_TRUE(acked);
  // The caller gets the answer to the ack, not the one to the resolve.
  EXPECT_EQ(json::to_string(*acked), R"({"acked":true})");

  auto reqs = server_.requests();
  // Two listings, the refused resolve, then a resolve and its ack. The indexes below rely on this
  // order.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].target, "/v1/sync/conflicts?sync_folder_id=f%2F1&status=open");
  EXPECT_EQ(reqs[1].target, "/v1/sync/conflicts?sync_folder_id=f1");
  EXPECT_EQ(reqs[2].body, R"({"conflict_id":"c1","choice":"keep_local"})");
  EXPECT_EQ(reqs[3].target, "/v1/sync/conflicts/c1:resolve");  // the refused one sent no ":ack"
  EXPECT_EQ(reqs[4].target, "/v1/sync/conflicts/c1:ack");
  EXPECT_EQ(reqs[4].body, R"({"conflict_id":"c1"})");
}

TEST(FolderNames, DisplayNameAndMergedExcludes) {
  // A trailing slash or dot still gives the last real part, while a root, an empty path or one
  // ending in .. has no name. An invalid byte becomes the replacement character, and long names
  // are cut to 128 characters.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/home/me/app", "app"},  {"/home/me/app/", "app"}, {"app/.", "app"}, {"/", std::nullopt},
      {"", std::nullopt},       {"/a/..", std::nullopt},  {"/a/b\xff", "b\xef\xbf\xbd"},
      {"/x/" + std::string(200, 'n'), std::string(128, 'n')},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(devices::display_name(path), name) << path;
  // Characters, not bytes: 200 two-byte characters keep 128 of them.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xc3\xa9";
  // 128 characters of two bytes each make 256 bytes.
  EXPECT_EQ(devices::display_name("/x/" + wide)->size(), 256u);

  // The first list keeps its order and the second adds only what is new. Repeats inside one list
  // are dropped too, so the second a disappears.
  EXPECT_EQ(devices::merge_excludes({"a", "b", "a"}, {"b", "c"}), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace

namespace {

TEST(ConflictSummaries, IdAndPathOrNull) {
  // The second record has no path, and its summary must still carry the key, set to null. The
  // extra field of the first record is dropped.
  auto records = std::vector<json::Value>{devices_test::json_of(R"({"conflict_id":"c1","path":"a.txt","other":1})"),
                                          devices_test::json_of(R"({"conflict_id":"c2"})")};
  EXPECT_EQ(json::to_string(json::Value(conflicts::conflict_summaries(records))),
            R"([{"conflict_id":"c1","path":"a.txt"},{"conflict_id":"c2","path":null}])");
  EXPECT_TRUE(conflicts::conflict_summaries({}).empty());
}

}  // namespace
