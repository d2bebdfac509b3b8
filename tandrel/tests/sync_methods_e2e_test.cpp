// The sync methods through the real binary against the loopback fake server: routing and word
// checks, folder authorisation, exclusions, pause, unauthorisation, status, and the conflict
// methods.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>

#include "desktop_client.h"
#include "eventually.h"
#include "fake_server.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Desktop;
using testing_support::FakeServer;
using testing_support::Reply;
using testing_support::TempDir;

// The id is pasted in without escaping, so it must need none. The fixed name "Box" comes back as
// `device_name` in the other-device case of the Conflicts test.
std::string device_json(const std::string& id) {
  return R"({"device_id":")" + id +
         R"(","client_device_id":"cd-1","name":"Box","platform":"linux","status":"active","created_at":"t"})";
}
// `excludes` is raw JSON array text such as `["old"]`, not a name, and lands in the object
// unquoted. Device d1 and project p1 are fixed here and match what authorize() registers; a test
// that needs another project edits the returned text.
std::string folder_json(const std::string& id, const std::string& excludes = "[]") {
  return R"({"sync_folder_id":")" + id + R"(","device_id":"d1","project_id":"p1","status":"active","user_excludes":)" +
         excludes + "}";
}

// The requests from the `from`th on, leaving out the heartbeat and the background live-sync
// refreshes, which run on their own.
std::vector<testing_support::RecordedRequest> since(const FakeServer& s, std::size_t from = 0) {
  std::vector<testing_support::RecordedRequest> out;
  // One copy is walked from start to end, because background requests may still be arriving while
  // the test reads them.
  auto all = s.requests();
  // `from` counts in the unfiltered list, so a caller takes it from `server_.requests().size()`
  // just before the call under test, never from the size of an earlier since() result. A `from` at
  // the end gives an empty list.
  for (std::size_t i = from; i < all.size(); ++i) {
    const auto& r = all[i];
    // The heartbeat and the forward connection of every sign-in are not sync's.
    if (r.path() == "/machine/v1/heartbeat" || r.path() == "/v1/sync/settings" || r.path() == "/v1/ws") continue;
    out.push_back(r);
  }
  return out;
}
// The body of the last request with this method to a sync folder path.
std::string last_body(const FakeServer& s, const std::string& method) {
  // Walks back from the newest request. The prefix covers both the collection and a single
  // folder's path, so a POST to `/v1/devices` or to a conflict is passed over.
  auto all = s.requests();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->method == method && it->path().starts_with("/v1/sync/folders")) return it->body;
  }
  // No match gives an empty body, which the callers' prefix, suffix and equality checks then
  // report as a failure.
  return "";
}

// gtest builds a fresh fixture for each test, so no registration, folder or canned reply carries
// over from one test to the next.
class SyncMethods : public ::testing::Test {
 protected:
  SyncMethods() {
    // This reply has to stand before the sign-in, because live-sync refreshes run in the
    // background and may ask for the settings at once. Manual mode keeps live sync from scanning
    // the folders the tests authorise, one of which is the file system root.
    server_.on("GET", "/v1/sync/settings", Reply::json(200, R"({"effective_mode":"manual"})"));
    d_.init(tmp_ / "data", server_.base_url());
    d_.sign_in("tok", "u1");
  }
  // Registers this computer ("d1") and one folder "f1" at tmp/project.
  void authorize() {
    // The directory must exist before the call: a missing path is refused locally and neither
    // queued reply would be used.
    fs::create_directories(tmp_ / "project");
    // The two replies match the two steps of a first authorisation: registering the computer
    // yields d1, and the folder request then carries d1 as its `device_id`.
    server_.push("POST", "/v1/devices", Reply::json(201, device_json("d1")));
    server_.push("POST", "/v1/sync/folders", Reply::json(201, folder_json("f1")));
    // The path is joined into the JSON unescaped, so the temporary directory's name must hold no
    // quote or backslash.
    std::string reply = d_.call("sync.authorize_folder",
                                R"({"project_id":"p1","path":")" + (tmp_ / "project").string() + R"(","origin":"settings"})");
    // A failed ASSERT in a helper leaves only the helper. The test is marked as failed but its
    // body goes on, so later failures may just follow from this one.
    ASSERT_TRUE(reply.starts_with(R"({"result":{"folder":{"syncFolderId":"f1")")) << reply;
  }

  // Members are built from top to bottom and destroyed from bottom to top, so the client goes away
  // before the server and the directory it uses. Keep this order.
  TempDir tmp_;
  FakeServer server_;
  Desktop d_;
};

TEST_F(SyncMethods, RoutingAndWords) {
  // Method names are matched exactly: a capital, a trailing space and an empty part after the dot
  // are all unknown, and the message echoes the name as it was sent.
  for (const char* name : {"Sync.status", "sync.status ", "sync."}) {
    EXPECT_EQ(d_.call(name, "{}"),
              std::string(R"({"error":{"code":"METHOD_NOT_FOUND","message":"unknown method )") + name + "\"}}");
  }
  // The first three differ from an accepted word only in letter case. In the fourth, the raw
  // string keeps `\n` as two characters, which the JSON parser turns into a real newline inside
  // the exclude.
  const std::pair<const char*, const char*> refusals[] = {
      {"sync.authorize_folder", R"({"project_id":"p","path":"/","origin":"Settings"})"},
      {"sync.list_conflicts", R"({"sync_folder_id":"f","status":"OPEN"})"},
      {"sync.resolve_conflict", R"({"conflict_id":"c","choice":"KEEP_LOCAL"})"},
      {"sync.set_excludes", R"({"sync_folder_id":"f","excludes":["a\nb"]})"},
  };
  // `texts[i]` belongs to `refusals[i]`. The loop runs to the length of `refusals`, so an entry
  // added there without its text would read past the end of this array.
  const char* texts[] = {"unknown origin", "unknown status", "unknown choice",
                         "at most 200 excludes, each at most 256 characters without newlines or NUL"};
  for (std::size_t i = 0; i < std::size(refusals); ++i) {
    EXPECT_EQ(d_.call(refusals[i].first, refusals[i].second),
              std::string(R"({"error":{"code":"INVALID_ARGUMENT","message":")") + texts[i] + "\"}}");
  }
  EXPECT_EQ(d_.call("sync.pause", R"({"sync_folder_id":"f"})"),
            R"({"error":{"code":"INVALID_ARGUMENT","message":"missing field `paused`"}})");
  // All the refusals above must be decided locally; any sync request here would mean that
  // arguments are checked too late.
  EXPECT_TRUE(since(server_).empty());

  // Never registered: no folder request.
  EXPECT_EQ(d_.call("sync.status", R"({"anything":1})"), R"({"result":{"device_id":null,"folders":[]}})");
  EXPECT_EQ(d_.call("sync.live_status"), R"({"result":{"folders":[]}})");
  EXPECT_TRUE(since(server_).empty());
  EXPECT_EQ(d_.call("auth.clear"), R"({"result":{}})");
  EXPECT_TRUE(d_.call("sync.status").starts_with(R"({"error":{"code":"SIGNED_OUT")"));
  // Signed out, `sync.status` is an error, but the two live methods still answer with an empty
  // list. An empty live list therefore doesn't tell a caller that the user is signed in.
  EXPECT_EQ(d_.call("sync.live_status"), R"({"result":{"folders":[]}})");
  EXPECT_EQ(d_.call("sync.live_refresh"), R"({"result":{"folders":[]}})");
}

// The steps build on each other: the later ones need d1 and f1 from authorize(), and the last ones
// need the local path that it stored.
TEST_F(SyncMethods, AuthorizeExcludePauseUnauthorize) {
  // The path is checked before anything is sent, so not even the computer's registration goes out.
  EXPECT_EQ(d_.call("sync.authorize_folder", R"({"project_id":"p1","path":")" + (tmp_ / "missing").string() + "\"}"),
            R"({"error":{"code":"FOLDER_UNREADABLE","message":"folder: entity not found"}})");
  EXPECT_TRUE(since(server_).empty());

  authorize();
  const std::string posted = last_body(server_, "POST");
  // Prefix and suffix pin the fields around the hash and leave its value open. The display name is
  // the last part of the path, here `project`.
  EXPECT_TRUE(posted.starts_with(R"({"device_id":"d1","project_id":"p1","local_path_hash":")")) << posted;
  EXPECT_TRUE(posted.ends_with(R"(","display_name":"project","origin":"settings"})")) << posted;
  // The root folder has no name to show. (Synced by hand only: nothing scans it.)
  server_.push("POST", "/v1/sync/folders", Reply::json(201, folder_json("f_root")));
  // No second device reply is queued, because this call relies on the registration that
  // authorize() already made.
  EXPECT_TRUE(d_.call("sync.authorize_folder", R"({"project_id":"p1","path":"/","origin":"local_run"})")
                  .starts_with(R"({"result":{"folder":{"syncFolderId":"f_root")"));
  const std::string root_body = last_body(server_, "POST");
  EXPECT_TRUE(root_body.ends_with(R"(","origin":"local_run"})")) << root_body;
  // The field is left out altogether, not sent as null or as an empty string.
  EXPECT_EQ(root_body.find("display_name"), std::string::npos) << root_body;
  // This listing stands for the rest of the test, even after the folder is deleted. Its single
  // exclude "old" is what the limit check below counts as existing.
  server_.on("GET", "/v1/sync/folders", Reply::json(200, R"({"folders":[)" + folder_json("f1", R"(["old"])") + "]}"));
  std::string status = d_.call("sync.status");
  // Only the presence of the key matters here. Whether it holds a path or null is checked around
  // the two deletes.
  EXPECT_NE(status.find(R"("localLabel":)"), std::string::npos) << status;

  std::string many = "[";
  // Builds `["0","1",...,"199"]`, with a comma before each entry but the first. That is exactly
  // 200 names, the most the argument check lets through.
  for (int i = 0; i < 200; ++i) many += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  many += "]";
  std::size_t from = server_.requests().size();
  // The list passes the argument check, so this refusal rests on the folder's current state: "old"
  // is not among the new names, and 1 + 200 exceeds the limit of 200. The message reads like a
  // server's 400 although no PATCH is sent.
  EXPECT_EQ(d_.call("sync.set_excludes", R"({"sync_folder_id":"f1","excludes":)" + many + "}"),
            R"({"error":{"code":"TOO_MANY_EXCLUDES","message":"zorvick refused (400): TOO_MANY_EXCLUDES",)"
            R"("details":{"existing":1,"limit":200}}})");
  // Reading the folder list is allowed, so only a PATCH is ruled out.
  for (const auto& r : since(server_, from)) EXPECT_NE(r.method, "PATCH");

  server_.push("PATCH", "/v1/sync/folders/f1", Reply::json(200, folder_json("f1", R"(["old","new"])")));
  from = server_.requests().size();
  EXPECT_TRUE(d_.call("sync.set_excludes", R"({"sync_folder_id":"f1","excludes":["old","new"]})")
                  .starts_with(R"({"result":{"folder":)"));
  auto reqs = since(server_, from);
  // At least two, not exactly two: a read and a PATCH are needed, and other requests may follow
  // them. ASSERT also guards the index below.
  ASSERT_GE(reqs.size(), 2u);
  // The current excludes are read before the PATCH goes out, and the listing is narrowed to this
  // computer.
  EXPECT_EQ(reqs[0].target, "/v1/sync/folders?device_id=d1");
  // The PATCH carries the whole new list, "old" included, not just the added name.
  EXPECT_EQ(last_body(server_, "PATCH"), R"({"sync_folder_id":"f1","user_excludes":["old","new"]})");

  // One reply for pausing and one for resuming.
  server_.push("PATCH", "/v1/sync/folders/f1", Reply::json(200, folder_json("f1")));
  server_.push("PATCH", "/v1/sync/folders/f1", Reply::json(200, folder_json("f1")));
  EXPECT_TRUE(d_.call("sync.pause", R"({"sync_folder_id":"f1","paused":true})").starts_with(R"({"result":)"));
  EXPECT_EQ(last_body(server_, "PATCH"), R"({"sync_folder_id":"f1","status":"paused"})");
  EXPECT_TRUE(d_.call("sync.pause", R"({"sync_folder_id":"f1","paused":false})").starts_with(R"({"result":)"));
  // Resuming is not the mirror image of pausing: the status sent is "syncing", not the "active" of
  // the listing, and it comes with an extra `resume` flag.
  EXPECT_EQ(last_body(server_, "PATCH"), R"({"sync_folder_id":"f1","status":"syncing","resume":true})");

  server_.push("DELETE", "/v1/sync/folders/f1", Reply::json(404, R"({"code":"NOT_FOUND"})"));
  // The parameters are a positional array here, not an object, and the first element is the folder
  // id.
  EXPECT_TRUE(d_.call("sync.unauthorize", R"(["f1"])").starts_with(R"({"error":{"code":"NOT_FOUND")"));
  // The pattern ends in an opening quote, so it matches a text value but not null. Forgetting the
  // path before the server agrees would break this.
  EXPECT_NE(d_.call("sync.status").find(R"("localLabel":")"), std::string::npos) << "a refused delete keeps the path";
  server_.push("DELETE", "/v1/sync/folders/f1", Reply::json(204, ""));
  EXPECT_EQ(d_.call("sync.unauthorize", R"(["f1"])"), R"({"result":{}})");
  // The server still lists f1, so the folder stays in the status and only its local path is gone.
  EXPECT_NE(d_.call("sync.status").find(R"("localLabel":null)"), std::string::npos);
}

// authorize() is deliberately absent: the last case needs a computer that was never registered.
TEST_F(SyncMethods, Conflicts) {
  server_.push("GET", "/v1/sync/conflicts", Reply::json(200, R"({"conflicts":[{"conflict_id":"c1"}]})"));
  EXPECT_EQ(d_.call("sync.list_conflicts", R"({"sync_folder_id":"f1","status":null})"),
            R"({"result":{"conflicts":[{"conflict_id":"c1"}]}})");
  // A null status counts as not given, so the query carries no status parameter.
  EXPECT_EQ(since(server_).back().target, "/v1/sync/conflicts?sync_folder_id=f1");

  server_.push("POST", "/v1/sync/conflicts/c1:resolve", Reply::json(200, "{}"));
  server_.push("POST", "/v1/sync/conflicts/c1:ack", Reply::json(200, R"({"status":"resolved"})"));
  std::size_t from = server_.requests().size();
  // The conflict in the result is the acknowledgement's answer, since the resolution itself
  // returned `{}`. Keeping both copies changes no file, hence "none".
  EXPECT_EQ(d_.call("sync.resolve_conflict", R"({"conflict_id":"c1","choice":"keep_both"})"),
            R"({"result":{"conflict":{"status":"resolved"},"file_action":"none"}})");
  // Exactly the resolution and the acknowledgement: with no file to touch, neither the conflict
  // nor its folder is looked up.
  EXPECT_EQ(since(server_, from).size(), 2u);

  server_.push("POST", "/v1/sync/conflicts/c1:resolve", Reply::json(409, R"({"code":"ALREADY"})"));
  from = server_.requests().size();
  EXPECT_TRUE(d_.call("sync.resolve_conflict", R"({"conflict_id":"c1","choice":"ai_merge"})")
                  .starts_with(R"({"error":{"code":"ALREADY")"));
  EXPECT_EQ(since(server_, from).size(), 1u) << "no acknowledgement after a refused resolution";

  // Another computer's conflict: never registered here, so every folder of the user is searched.
  server_.push("GET", "/v1/sync/folders", Reply::json(200, R"({"folders":[{"sync_folder_id":"f9","device_id":"d9"}]})"));
  server_.push("GET", "/v1/sync/conflicts", Reply::json(200, R"({"conflicts":[{"conflict_id":"c7","path":"a","copy_path":"b"}]})"));
  // The three replies form a chain: the folder list ties f9 to device d9, the conflict list holds
  // c7, and the device list turns d9 into the name "Box".
  server_.push("GET", "/v1/devices", Reply::json(200, R"({"devices":[)" + device_json("d9") + "]}"));
  EXPECT_EQ(d_.call("sync.conflict_diff", R"({"conflict_id":"c7"})"),
            R"({"error":{"code":"CONFLICT_ON_OTHER_DEVICE","message":"conflict belongs to another device",)"
            R"("details":{"device_id":"d9","device_name":"Box"}}})");
}

TEST_F(SyncMethods, ResolvingTouchesOnlyALabelledSiblingCopy) {
  // Set before authorize(), because authorising starts a background refresh that may read the
  // folder list.
  server_.on("GET", "/v1/sync/folders", Reply::json(200, R"({"folders":[)" + folder_json("f1") + "]}"));
  authorize();
  const fs::path root = tmp_ / "project";
  // This label says "cloud conflict copy" and the one below "local conflict copy", each with a
  // time written with a dot. The brackets are full-width characters and part of the name, so they
  // must stay as they are.
  const std::string label = "a（云端冲突副本 2025-03-04 09.05）.txt";
  const std::string self = "d/x（本地冲突副本 2025-03-04 09.05）.txt";
  using testing_support::write_file;
  write_file(root / "d/a.txt", "a");
  write_file(root / "d/b.txt", "b");
  write_file(root / "d/a.txt.bak", "backup");
  write_file(root / "d/sub" / label, "labelled, one folder down");
  write_file(root / self, "itself");
  write_file(root / "l/a.txt", "la");
  // The link has a proper label and sits beside `l/a.txt`, so being a link is the only ground left
  // for refusing it. Its target is relative to `l/`, which must exist by now.
  fs::create_symlink("../d/b.txt", root / "l" / label);
  write_file(root / "g/a.txt", "local");
  // The server would accept every resolution, so a wrongly sent one shows up in the recorded
  // requests instead of being hidden by an error reply.
  server_.on("POST", "/v1/sync/conflicts/c1:resolve", Reply::json(200, "{}"));
  server_.on("POST", "/v1/sync/conflicts/c1:ack", Reply::json(200, R"({"status":"resolved"})"));
  // Replaces the conflict listing with a single conflict c1. The paths are pasted in unescaped.
  auto serve = [&](const std::string& path, const std::string& copy, const std::string& side) {
    server_.on("GET", "/v1/sync/conflicts",
               Reply::json(200, R"({"conflicts":[{"conflict_id":"c1","sync_folder_id":"f1","path":")" + path +
                                    R"(","copy_path":")" + copy + R"(","copy_side":")" + side + R"("}]})"));
  };
  // Keeps only POST paths: reading lists is fine, but a resolution or acknowledgement is what
  // tells the server.
  auto told = [&](std::size_t from) {
    std::vector<std::string> out;
    for (const auto& r : since(server_, from)) {
      if (r.method == "POST") out.push_back(r.path());
    }
    return out;
  };

  // There are two kinds of refusal: a proper project path whose copy may not be touched is
  // `path_refused`, while a path that is no project path makes the conflict count as not found.
  const std::string refused =
      R"({"error":{"code":"LOCAL_IO","message":"local file: path_refused","details":{"reason":"path_refused"}}})";
  const std::string not_found = R"({"error":{"code":"CONFLICT_NOT_FOUND","message":"conflict not found on this device"}})";
  struct Case {
    std::string path, copy, want;
  };
  // Each case breaks one condition. The last two both lead to the existing `d/b.txt` inside the
  // folder, so they are refused for their form, not for where they end up.
  const std::vector<Case> cases = {
      {"d/a.txt", "d/b.txt", refused},                   // two ordinary files
      {"d/a.txt", "d/a.txt.bak", refused},               // an unlabelled sibling
      {"d/a.txt", "d/sub/" + label, refused},            // a labelled copy in another folder
      {"l/a.txt", "l/" + label, refused},                // a link
      {self, self, refused},                             // the path itself
      {"d/a.txt", "d/../d/b.txt", not_found},            // not a project path at all
      {"d/a.txt", (root / "d/b.txt").string(), not_found},
  };
  const auto before = testing_support::file_tree(root);
  for (const auto& c : cases) {
    // Trying both sides with both choices makes sure the refusal doesn't depend on whether the
    // copy would be deleted or applied.
    for (const char* side : {"cloud", "local"}) {
      serve(c.path, c.copy, side);
      for (const char* choice : {"keep_local", "keep_cloud"}) {
        const std::size_t from = server_.requests().size();
        EXPECT_EQ(d_.call("sync.resolve_conflict", R"({"conflict_id":"c1","choice":")" + std::string(choice) + "\"}"),
                  c.want)
            << c.copy << " " << side << " " << choice;
        // The file check comes before the resolution is sent; otherwise the server would hold the
        // conflict as settled while the files were unchanged.
        EXPECT_TRUE(told(from).empty()) << c.copy << " " << side << " " << choice;
      }
    }
  }
  // Compared once, after 7 x 2 x 2 = 28 calls. A difference shows that some call changed a file,
  // but not which one.
  EXPECT_EQ(testing_support::file_tree(root), before);

  // A labelled sibling resolves both ways and the server hears of it.
  for (const auto& [choice, action, left] :
       std::vector<std::tuple<std::string, std::string, std::string>>{{"keep_local", "copy_removed", "local"},
                                                                      {"keep_cloud", "copy_applied", "cloud"}}) {
    // Written anew each round because resolving uses the copy up. `g/a.txt` needs no reset, since
    // the first round, keep_local, leaves it as "local".
    write_file(root / "g" / label, "cloud");
    serve("g/a.txt", "g/" + label, "cloud");
    const std::size_t from = server_.requests().size();
    EXPECT_EQ(d_.call("sync.resolve_conflict", R"({"conflict_id":"c1","choice":")" + choice + "\"}"),
              R"({"result":{"conflict":{"status":"resolved"},"file_action":")" + action + "\"}}");
    // The order counts: the resolution goes first and the acknowledgement second.
    EXPECT_EQ(told(from), (std::vector<std::string>{"/v1/sync/conflicts/c1:resolve", "/v1/sync/conflicts/c1:ack"}));
    EXPECT_EQ(testing_support::read_file(root / "g/a.txt"), left);
    EXPECT_FALSE(fs::exists(root / "g" / label));
  }
}

TEST_F(SyncMethods, OneShotRunsAndRetries) {
  // An empty id is refused like a missing one, and the direction is case-sensitive.
  EXPECT_EQ(d_.call("sync.now", R"({"sync_folder_id":""})"),
            R"({"error":{"code":"INVALID_ARGUMENT","message":"sync_folder_id is required"}})");
  EXPECT_EQ(d_.call("sync.retry", R"({"sync_folder_id":"f1","direction":"PUSH"})"),
            R"({"error":{"code":"INVALID_ARGUMENT","message":"direction must be push or pull"}})");
  // Nothing failed before: live sync is refreshed and nothing runs, known folder or not.
  EXPECT_EQ(d_.call("sync.retry", R"({"sync_folder_id":"f-unknown","direction":null})"),
            R"({"result":{"result":{"path":"reconnect","up_to_date":false,"files_pushed":0,"files_pulled":0,"conflicts":0,"files_failed":0,"left_out":[],"left_out_count":0}}})");
  // A folder this computer does not know.
  server_.on("POST", "/v1/devices", Reply::json(201, device_json("d1")));
  server_.on("GET", "/v1/sync/folders", Reply::json(200, R"({"folders":[]})"));
  // Unlike the retry above, a push looks the folder up, and the empty listing makes it fail.
  std::string missing = d_.call("sync.push", R"({"sync_folder_id":"f-unknown"})");
  EXPECT_TRUE(missing.starts_with(R"({"error":{"code":"SYNC_FOLDER_MISSING")")) << missing;
}

TEST_F(SyncMethods, PendingCounts) {
  server_.on("GET", "/v1/sync/folders", Reply::json(200, R"({"folders":[)" + folder_json("f1") + "]}"));
  authorize();
  {
    // The unnamed stream closes at the end of the statement, so the file is complete on disk
    // before it is counted.
    std::ofstream(tmp_ / "project" / "a.txt") << "a";
  }
  // The refresh that authorisation started puts the folder in manual mode.
  std::string live;
  // The refresh runs in the background, so the mode is polled for. `live` is declared outside the
  // lambda so that a failure prints the last answer.
  EXPECT_TRUE(testing_support::eventually([&] {
    live = d_.call("sync.live_status");
    return live.find(R"("reason":"mode_manual")") != std::string::npos;
  })) << live;
  // A manual folder without a stored cursor: nothing to peek from, so no cloud count.
  EXPECT_EQ(d_.call("sync.pending", R"({"sync_folder_id":"f1"})"),
            R"({"result":{"sync_folder_id":"f1","ahead":1,"behind":null,"failed":[]}})");
  EXPECT_TRUE(d_.call("sync.pending", R"({"sync_folder_id":"nope"})").starts_with(R"({"error":{"code":"SYNC_FOLDER_MISSING")"));

  // An id listed twice: the first entry counts, here the one that excludes the local file.
  server_.on("GET", "/v1/sync/folders",
             Reply::json(200, R"({"folders":[)" + folder_json("f1", R"(["a.txt"])") + "," + folder_json("f1") + "]}"));
  // `ahead` drops from 1 to 0 because the first entry excludes `a.txt`; using the second entry
  // would still give 1.
  EXPECT_EQ(d_.call("sync.pending", R"({"sync_folder_id":"f1"})"),
            R"({"result":{"sync_folder_id":"f1","ahead":0,"behind":null,"failed":[]}})");
  // So does a run: its folder is the first entry's, here of another project than the second's.
  std::string second = folder_json("f1");
  // The 4 is the length of `"p1"` with its quotes.
  second.replace(second.find(R"("p1")"), 4, R"("p9")");
  server_.on("GET", "/v1/sync/folders", Reply::json(200, R"({"folders":[)" + folder_json("f1") + "," + second + "]}"));
  EXPECT_TRUE(d_.call("sync.push", R"({"sync_folder_id":"f1"})").starts_with(R"({"error":{"code":"SYNC_FAILED")"));
  // The run is meant to fail. Its event must name p1, which shows that the first entry was used
  // and not the one changed to p9.
  EXPECT_TRUE(d_.wait_event("sync.event", {R"("kind":"folder_failed")", R"("project_id":"p1")"}));
  // A listing the server refuses: its code, which is also the message, and its details.
  server_.on("GET", "/v1/sync/folders", Reply::json(403, R"({"code":"LISTING_DENIED","details":{"why":"policy"}})"));
  EXPECT_EQ(d_.call("sync.pending", R"({"sync_folder_id":"f1"})"),
            R"({"error":{"code":"LISTING_DENIED","message":"LISTING_DENIED","details":{"why":"policy"}}})");
}

}  // namespace
