// The inventory methods and the sign-in sequence through the real binary against the loopback
// fake server: checks made before any request, identity failures, reports in full and as
// deltas, refusals, selection, scan rows and promotion, killed midway too.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "deep_tree.h"
#include "desktop_client.h"
#include "eventually.h"
#include "fake_server.h"
#include "granted_session_files.h"
#include "inventory_files.h"
#include "resident_memory.h"
#include "json/parse.h"
#include "store/store.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Desktop;
using testing_support::eventually;
using testing_support::FakeServer;
using testing_support::RecordedRequest;
using testing_support::Reply;
using testing_support::TempDir;

// The `device_id` has to agree with the one in the fixture's `/v1/machines` reply, where the
// helper finds the machine id belonging to this device.
constexpr const char* kDevice =
    R"({"device_id":"d1","client_device_id":"cd-1","name":"Box","platform":"linux","status":"active","created_at":"t"})";
// Serves as the key sent to `inventory.sync_selected` and as an item in the server's list. It
// matches the skill that `skill(home(), "alpha")` writes.
constexpr const char* kAlpha = R"({"family":"claude_code","kind":"skill","scope":"user","name":"alpha"})";

using testing_support::write_file;

void skill(const fs::path& home, const std::string& name) { testing_support::write_skill(home / ".claude/skills", name); }

// Picks out the requests whose presence and order the tests check. The policy path is sorted out
// first because it would match the `/v1/workspaces` prefix below. `/v1/devices` is not in the
// list, so registering this computer doesn't count.
bool inventory_path(const RecordedRequest& r) {
  const std::string p = r.path();
  // The policy task's fetch of the machine policy runs beside the inventory's own requests.
  if (p.ends_with("/policy")) return false;
  return p == "/v1/me" || p == "/v1/machines" || p.starts_with("/v1/inventory") || p == "/machine/v1/inventory" ||
         p.starts_with("/v1/workspaces") || p == "/upload";
}

// Holds one fake server and one temporary directory for a test. The helper starts separately, so a
// test can script replies and write files before it runs. Members are destroyed in reverse order:
// `d_` comes last, so the client goes before the server it talks to and the directory it works in.
class InventoryE2E : public ::testing::Test {
 protected:
  // Default replies that let registration, the identity lookup and a report succeed. The list at
  // `/v1/inventory` is left to the tests, mostly through `sync_on`. A later `on` for the same
  // route takes the place of the one set here.
  InventoryE2E() {
    server_.on("POST", "/v1/devices", Reply::json(201, kDevice));
    server_.on("GET", "/v1/me", Reply::json(200, R"({"workspace_id":"w1"})"));
    server_.on("GET", "/v1/machines", Reply::json(200, R"({"machines":[{"device_id":"d1","machine_id":"m1"}]})"));
    server_.on("POST", "/machine/v1/inventory", Reply::json(200, R"({"inventory_version":1,"disabled":[]})"));
  }
  fs::path home() const { return tmp_.path() / "home"; }
  // Sets what the server says about machine m1 and its items; `items` is pasted in as a raw JSON
  // array. It changes the server's answer alone, so a running helper notices nothing until it
  // asks.
  void sync_on(bool on, const std::string& items = "[]") {
    server_.on("GET", "/v1/inventory",
               Reply::json(200, R"({"items":)" + items + R"(,"machines":[{"machine_id":"m1","sync_enabled":)" +
                                    (on ? "true" : "false") + "}]}"));
  }
  // A helper with HOME set, signed in, this computer registered; with `watches`, in a user
  // namespace of its own that allows it that many inotify watches.
  void start(std::optional<std::string> home_env = std::nullopt, std::optional<int> watches = std::nullopt) {
    fs::create_directories(home());
    // An empty string is a value too, so passing "" gives the helper an empty HOME, while nullopt
    // gives it the temporary one.
    std::map<std::string, std::string> env{{"HOME", home_env.value_or(home().string())}};
    if (watches) {
      // `-Ur` makes the process root in a new user namespace, which is what lets the shell write
      // the limit there. The first word after the script becomes `$0`, so `exec "$0"` turns the
      // shell into the helper, and the limit is in place before it starts.
      d_ = std::make_unique<Desktop>(
          env, "/usr/bin/unshare",
          std::vector<std::string>{"-Ur", "/bin/sh", "-c",
                                   "echo " + std::to_string(*watches) + R"( > /proc/sys/user/max_inotify_watches && exec "$0")",
                                   TANDREL_BINARY},
          -1);
    } else {
      d_ = std::make_unique<Desktop>(env);
    }
    // The order matters. This sign-in comes before the device is registered, so it starts no
    // inventory sequence, and a test that wants the sign-in report has to sign in once more.
    d_->init(tmp_.path() / "data", server_.base_url());
    d_->sign_in("tok", "u1");
    // A failed ASSERT returns from this function and not from the test, so a caller that must not
    // go on wraps the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(d_->call("devices.register", "{}").starts_with(R"({"result":{"device_id":"d1")"));
  }
  std::vector<RecordedRequest> requests() const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests()) {
      if (inventory_path(r)) out.push_back(r);
    }
    return out;
  }
  // `path()` leaves the query string out, so calls with different parameters are counted together.
  // The server's record covers the whole test, including helpers that have since been replaced, so
  // tests compare against a count taken earlier.
  std::size_t count(const std::string& method, const std::string& path) const {
    std::size_t n = 0;
    for (auto& r : server_.requests()) n += (r.method == method && r.path() == path) ? 1 : 0;
    return n;
  }
  // Later matches overwrite earlier ones. The result is empty when no request matched, and also
  // when the last one had no body.
  std::string last_body(const std::string& method, const std::string& path) const {
    std::string body;
    for (auto& r : server_.requests()) {
      if (r.method == method && r.path() == path) body = r.body;
    }
    return body;
  }
  std::string status() { return d_->call("inventory.status"); }
  // Project `id`'s working folder, this machine's copy of it being replica `replica`.
  fs::path project(const std::string& id, const std::string& replica) {
    const fs::path root = tmp_.path() / "work" / id;
    fs::create_directories(root);
    // Both replica routes are scripted before the working folder is set, so the helper gets
    // `replica` whether it looks the replica up or creates it. Items found in the folder are then
    // reported with the scope `project:` and that id.
    server_.on("GET", "/v1/projects/" + id + "/replicas",
               Reply::json(200, R"({"replicas":[{"machine_id":"m1","replica_id":")" + replica + R"("}]})"));
    server_.on("POST", "/v1/projects/" + id + "/replicas", Reply::json(200, R"({"replica_id":")" + replica + R"("})"));
    const std::string set =
        d_->call("local_exec.set_workdir", R"({"project_id":")" + id + R"(","path":")" + root.string() + "\"}");
    // The function returns a value, so the fatal ASSERT macros can't be used here; a failure is
    // recorded and the test goes on.
    EXPECT_TRUE(set.starts_with(R"({"result":)")) << set;
    return root;
  }
  // Whether a report posted since the `from`th one holds an item with all of `parts`.
  bool reported_since(std::size_t from, const std::vector<std::string>& parts) const {
    std::size_t n = 0;
    for (auto& r : server_.requests()) {
      // `n++` is reached for inventory posts alone, because the two tests before it short-circuit.
      // So `from` counts reports, not requests: with 3, the first three reports are skipped and
      // the fourth is the first one looked at.
      if (r.method != "POST" || r.path() != "/machine/v1/inventory" || n++ < from) continue;
      bool all = true;
      // The parts are searched for separately in the whole body. To tie a scope to a name, the
      // callers pass both as one joined fragment.
      for (const auto& p : parts) all = all && r.body.find(p) != std::string::npos;
      if (all) return true;
    }
    return false;
  }
  // Signs in again and waits for the sign-in's full report.
  void sign_in_and_report() {
    // This works once `start` has registered the device and the server says that sync is on;
    // otherwise no report follows and the wait below fails.
    d_->sign_in("tok", "u1");
    ASSERT_TRUE(d_->next_event(R"({"event":"inventory.event","data":{"kind":"reported")"));
  }

  TempDir tmp_;
  FakeServer server_;
  std::unique_ptr<Desktop> d_;
};

TEST_F(InventoryE2E, ChecksBeforeAnyRequestAndAFreshStatus) {
  fs::create_directories(home());
  // Built by hand instead of through `start`, because the checks here need a helper without a
  // sign-in and without a registered device.
  d_ = std::make_unique<Desktop>(std::map<std::string, std::string>{{"HOME", home().string()}});
  d_->init(tmp_.path() / "data", server_.base_url());
  EXPECT_EQ(d_->call("inventory.list", R"({"status":"x"})"),
            R"({"error":{"code":"INVALID_ARGUMENT","message":"status must be active or removed"}})");
  EXPECT_EQ(status(), R"({"result":{"sync_enabled":null,"machine_id":null,"workspace_id":null,"version":null,)"
                      R"("count":0,"unreported":0,"disabled":0,"last_report_at":null,"last_error":null,)"
                      R"("watching":false}})");
  // No token at all: the server client's refusal is the inventory's UNAUTHENTICATED.
  EXPECT_TRUE(d_->call("inventory.item_set_enabled", R"({"item_id":"i1","enabled":true})")
                  .starts_with(R"({"error":{"code":"UNAUTHENTICATED")"));
  // There is still no token, yet the empty selection is answered INVALID_ARGUMENT and not
  // UNAUTHENTICATED, so these params are checked before the sign-in is needed.
  EXPECT_TRUE(d_->call("inventory.sync_selected", R"({"add":[]})")
                  .starts_with(R"({"error":{"code":"INVALID_ARGUMENT","message":"at least one of add and remove)"));
  EXPECT_TRUE(requests().empty());
}

TEST_F(InventoryE2E, IdentityFailures) {
  struct Case {
    const char* name;
    std::optional<std::string> home;
    std::string me;
    std::string machines;
    std::string error;
  };
  const std::string ok_machines = R"({"machines":[{"device_id":"d1","machine_id":"m1"}]})";
  // An empty `me` stands for the 403 reply, and an empty `error` for a check by parts. In the
  // machine case the first entry for d1 has a number as its id; the lookup reports no machine
  // instead of going on to m2.
  const std::vector<Case> cases{
      {"empty home", "", R"({"workspace_id":"w1"})", ok_machines,
       R"({"error":{"code":"NO_HOME","message":"user home directory is unknown"}})"},
      {"no workspace", std::nullopt, R"({"workspace_id":null})", ok_machines,
       R"({"error":{"code":"NOT_FOUND","message":"This account doesn't have a workspace yet"}})"},
      {"machine id not a string", std::nullopt, R"({"workspace_id":"w1"})",
       R"({"machines":[{"device_id":"d1","machine_id":42},{"device_id":"d1","machine_id":"m2"}]})",
       R"({"error":{"code":"MACHINE_NOT_FOUND","message":"The platform doesn't have a machine for this computer yet"}})"},
      {"refusal", std::nullopt, "", ok_machines, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.me.empty()) {
      server_.on("GET", "/v1/me", Reply::json(403, R"({"code":"FORBIDDEN","details":{"reason":"suspended"}})"));
    } else {
      server_.on("GET", "/v1/me", Reply::json(200, c.me));
    }
    server_.on("GET", "/v1/machines", Reply::json(200, c.machines));
    sync_on(false);
    start(c.home);
    std::string reply = d_->call("inventory.list");
    // A refusal by the server keeps its code and its `details`, so the desktop can still read the
    // reason.
    if (c.error.empty()) {
      EXPECT_TRUE(reply.starts_with(R"({"error":{"code":"FORBIDDEN","message":")")) << reply;
      EXPECT_NE(reply.find(R"("details":{"reason":"suspended"})"), std::string::npos) << reply;
    } else {
      EXPECT_EQ(reply, c.error);
    }
    // The identity is settled before the inventory is asked for. The server's record runs through
    // the whole loop, so the zero covers the earlier cases too.
    EXPECT_EQ(count("GET", "/v1/inventory"), 0u);
    d_.reset();
  }
}

TEST_F(InventoryE2E, CachedIdsMakeNoRequestAndIdsAreEscapedInPaths) {
  // The ids hold a slash, a question mark and a space, which would change the request's path or
  // query if they were pasted in unescaped.
  server_.on("GET", "/v1/me", Reply::json(200, R"({"workspace_id":"w/1?x"})"));
  server_.on("GET", "/v1/machines", Reply::json(200, R"({"machines":[{"device_id":"d1","machine_id":"m 1"}]})"));
  // `items` is an object here where a list belongs; the reply below answers with an empty list and
  // not with an error.
  server_.on("GET", "/v1/inventory",
             Reply::json(200, R"({"items":{},"machines":[{"machine_id":"m 1","sync_enabled":false}]})"));
  start();
  const std::string first = d_->call("inventory.list", R"({"status":"removed"})");
  EXPECT_EQ(first, R"({"result":{"machine_id":"m 1","workspace_id":"w/1?x","sync_enabled":false,"items":[],)"
                   R"("machines":[{"machine_id":"m 1","sync_enabled":false}]}})");
  (void)d_->call("inventory.list");
  // Two list calls, one lookup of each id: the second call reused what the first had found.
  EXPECT_EQ(count("GET", "/v1/me"), 1u);
  EXPECT_EQ(count("GET", "/v1/machines"), 1u);
  std::vector<std::string> targets;
  for (auto& r : requests()) targets.push_back(r.target);
  EXPECT_NE(std::find(targets.begin(), targets.end(), "/v1/machines?workspace_id=w%2F1%3Fx"), targets.end());
  // The slash becomes `%2F`, the question mark `%3F`, and the space `%20` instead of a plus sign.
  // `target` is compared because, unlike `path()`, it includes the query.
  EXPECT_NE(std::find(targets.begin(), targets.end(), "/v1/inventory?workspace_id=w%2F1%3Fx&machine_id=m%201&status=removed"),
            targets.end());
}

TEST_F(InventoryE2E, SignInWithSyncOnReportsInFullAndWatches) {
  skill(home(), "alpha");
  skill(home(), "beta");
  // Both skills are on disk, but the server lists alpha alone. The helper takes its selection from
  // that list, so the report has to hold alpha and leave beta out.
  sync_on(true, std::string(R"([{"machine_id":"m1","status":"present","item":)") + kAlpha + "}]");
  start();  // the first sign-in found no registered device and changed nothing
  EXPECT_EQ(count("GET", "/v1/inventory"), 0u);
  sign_in_and_report();
  // The machine policy is fetched beside the sequence once the machine id is known.
  ASSERT_TRUE(eventually([&] { return count("GET", "/v1/workspaces/w1/machines/m1/policy") >= 1; }));
  // The workspace id is needed to ask for the machines, and both ids to ask for the inventory,
  // which fixes the order of the first three requests.
  auto seen = requests();
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0].target, "/v1/me");
  EXPECT_EQ(seen[1].target, "/v1/machines?workspace_id=w1");
  EXPECT_EQ(seen[2].target, "/v1/inventory?workspace_id=w1&machine_id=m1");
  const std::string body = last_body("POST", "/machine/v1/inventory");
  // `source_root` begins with `~`, so the full path of the home directory is not what the item
  // gives as its place.
  EXPECT_TRUE(body.starts_with(R"({"machine_id":"m1","mode":"full","items":[{"family":"claude_code","kind":"skill",)"
                               R"("scope":"user","name":"alpha","source_root":"~/.claude/skills/alpha")"))
      << body;
  EXPECT_EQ(body.find("beta"), std::string::npos);
  // The watch is checked by polling, since it may start after the report has reached the server.
  // `unreported` is then 1 for beta, which was found but not selected.
  ASSERT_TRUE(eventually([&] { return status().find(R"("watching":true)") != std::string::npos; }));
  EXPECT_NE(status().find(R"("sync_enabled":true,"machine_id":"m1","workspace_id":"w1","version":1,"count":1,)"
                          R"("unreported":1,"disabled":0,"last_report_at":)"),
            std::string::npos)
      << status();
}

TEST_F(InventoryE2E, TheReportedEventAndSignInWithSyncOff) {
  skill(home(), "alpha");
  sync_on(true, std::string(R"([{"item":)") + kAlpha + "}]");
  start();
  d_->sign_in("tok", "u1");
  auto reported = d_->next_event(R"({"event":"inventory.event","data":{"kind":"reported")");
  ASSERT_TRUE(reported);
  EXPECT_EQ(*reported, R"({"event":"inventory.event","data":{"kind":"reported","mode":"full","count":1,"version":1}})");

  // Another process, sync off on the server: no report, no watch, until the desktop turns it on.
  d_.reset();
  // The machine's entry has no `sync_enabled` at all, and the status below shows that this is read
  // as off.
  server_.on("GET", "/v1/inventory", Reply::json(200, R"({"items":[],"machines":[{"machine_id":"m1"}]})"));
  // The folder goes once the first helper is gone, which takes the stored selection and ids with
  // it. The next helper starts with no knowledge of alpha having been selected.
  fs::remove_all(tmp_.path() / "data");
  start();
  const std::size_t posts = count("POST", "/machine/v1/inventory");
  d_->sign_in("tok", "u1");
  // The value changes from null to false when the sign-in has read the server's answer. Counting
  // the posts before that would prove nothing, as the sequence might not have got that far.
  ASSERT_TRUE(eventually([&] { return status().find(R"("sync_enabled":false)") != std::string::npos; }));
  EXPECT_NE(status().find(R"("watching":false)"), std::string::npos);
  EXPECT_EQ(count("POST", "/machine/v1/inventory"), posts);
  server_.on("POST", "/v1/workspaces/w1/machines/m1:set-inventory-sync", Reply::json(200, "{}"));
  const std::string on = d_->call("inventory.sync_set", R"({"enabled":true})");
  // A fresh data folder: the user skill is in no stored selection and the server holds none.
  EXPECT_EQ(on, R"({"result":{"sync_enabled":true,"report":{"outcome":"reported","mode":"full","version":1,"count":0}}})");
  EXPECT_EQ(last_body("POST", "/v1/workspaces/w1/machines/m1:set-inventory-sync"),
            R"({"workspace_id":"w1","machine_id":"m1","enabled":true})");
  EXPECT_NE(status().find(R"("watching":true)"), std::string::npos);
  EXPECT_EQ(d_->call("inventory.sync_set", R"({"enabled":false})"), R"({"result":{"sync_enabled":false}})");
  EXPECT_TRUE(d_->next_event(R"({"event":"inventory.event","data":{"kind":"sync_disabled"}})"));
  EXPECT_NE(status().find(R"("watching":false)"), std::string::npos);
}

TEST_F(InventoryE2E, NoWatchAfterAReportThatFoundSyncTurnedOff) {
  // The list says that sync is on while the report is refused because it is off. The later answer
  // has to win, or the helper would start watching for changes that it can't report.
  sync_on(true);
  server_.on("POST", "/machine/v1/inventory",
             Reply::json(403, R"({"code":"FORBIDDEN","details":{"reason":"inventory_sync_disabled"}})"));
  start();
  d_->sign_in("tok", "u1");
  ASSERT_TRUE(d_->next_event(R"({"event":"inventory.event","data":{"kind":"sync_disabled"}})"));
  // The sign-in task ends after its report; the status shows neither sync nor a watch.
  ASSERT_TRUE(eventually([&] { return status().find(R"({"result":{"sync_enabled":false,)") != std::string::npos; }));
  EXPECT_NE(status().find(R"("watching":false)"), std::string::npos);
  server_.on("POST", "/v1/workspaces/w1/machines/m1:set-inventory-sync", Reply::json(200, "{}"));
  // The switch itself succeeded, so `sync_enabled` is true in this reply, but the report behind it
  // was refused. Whether a watch starts follows the report's outcome.
  EXPECT_EQ(d_->call("inventory.sync_set", R"({"enabled":true})"),
            R"({"result":{"sync_enabled":true,"report":{"outcome":"sync_disabled"}}})");
  EXPECT_NE(status().find(R"("watching":false)"), std::string::npos);
}

TEST_F(InventoryE2E, UnreachableInventoryLogsTheCodeAndTheNextSignInRetries) {
  // The flag changes while the server is answering requests, so it is atomic. The handler holds
  // its own shared pointer, which keeps the flag alive for as long as the handler exists.
  auto down = std::make_shared<std::atomic<bool>>(true);
  // The routes scripted with `on` still answer: `start` could not register the device if this
  // handler's 404 took their place. The handler deals with what has no script, here the inventory
  // list.
  server_.handle([down](const RecordedRequest& r) {
    if (r.path() != "/v1/inventory") return Reply::json(404, "{}");
    // Bytes that are not an HTTP reply fail the exchange itself, so the log names NETWORK and not
    // a status sent by the server.
    if (down->load()) return Reply::raw_bytes("not http\r\n\r\n");
    return Reply::json(200, R"({"items":[],"machines":[{"machine_id":"m1","sync_enabled":true}]})");
  });
  start();
  d_->sign_in("tok", "u1");
  ASSERT_TRUE(eventually([&] { return d_->process().stderr_text().find("读不到清单状态：NETWORK") != std::string::npos; },
                         std::chrono::seconds(10)));
  down->store(false);
  sign_in_and_report();
  EXPECT_EQ(last_body("POST", "/machine/v1/inventory"), R"({"machine_id":"m1","mode":"full","items":[]})");
}

TEST_F(InventoryE2E, ConcurrentSignInsRunTheSequenceOnce) {
  sync_on(true);
  start();
  const int a = d_->next_id();
  const int b = d_->next_id();
  const std::string auth = R"(,"method":"auth.set","params":{"access_token":"tok","expires_at":)" +
                           std::to_string(testing_support::far_future_ms()) + R"(,"user_id":"u1"}})";
  // Both lines are sent before a reply is awaited, so the second sign-in can arrive while the
  // first one's sequence is still running. `call` would wait for each in turn and the two would
  // not overlap.
  d_->process().send_line(R"({"id":)" + std::to_string(a) + auth);
  d_->process().send_line(R"({"id":)" + std::to_string(b) + auth);
  EXPECT_TRUE(d_->reply(a).starts_with(R"({"result")"));
  EXPECT_TRUE(d_->reply(b).starts_with(R"({"result")"));
  ASSERT_TRUE(d_->next_event(R"({"event":"inventory.event","data":{"kind":"reported")"));
  // One list request and one report for two sign-ins: the second neither repeated the sequence nor
  // started another beside it.
  EXPECT_EQ(count("GET", "/v1/inventory"), 1u);
  EXPECT_EQ(count("POST", "/machine/v1/inventory"), 1u);
}

TEST_F(InventoryE2E, DeltasMismatchRefusalsAndSyncTurnedOff) {
  skill(home(), "alpha");
  sync_on(true);
  start();
  sign_in_and_report();
  // The server's list is empty, so nothing is selected and the full report has no items, although
  // alpha is on disk. It is accepted as version 1, the base of the delta below.
  EXPECT_EQ(last_body("POST", "/machine/v1/inventory"), R"({"machine_id":"m1","mode":"full","items":[]})");

  // Adding one found and one unknown key: a delta against version 1, the unknown key skipped.
  server_.on("POST", "/machine/v1/inventory", Reply::json(200, R"({"inventory_version":2})"));
  const std::string ghost = R"({"family":"claude_code","kind":"skill","scope":"user","name":"ghost"})";
  // Alpha is found on disk and joins the selection. The ghost has no folder, so it comes back in
  // `skipped` and is not counted.
  std::string reply = d_->call("inventory.sync_selected", std::string(R"({"add":[)") + kAlpha + "," + ghost + "]}");
  EXPECT_EQ(reply, R"({"result":{"report":{"outcome":"reported","mode":"delta","version":2,"count":1},"skipped":[)" +
                       ghost + "]}}");
  std::string body = last_body("POST", "/machine/v1/inventory");
  EXPECT_TRUE(body.starts_with(R"({"machine_id":"m1","mode":"delta","base_version":1,"items":[{"family":"claude_code")"))
      << body;
  EXPECT_TRUE(body.ends_with(R"("removed":[]})")) << body;

  // Nothing changed: no request at all.
  const std::size_t posts = count("POST", "/machine/v1/inventory");
  // The ghost was not selected, so removing it leaves the set of items as it was. It is not listed
  // as skipped either; that list was for keys to add.
  EXPECT_EQ(d_->call("inventory.sync_selected", R"({"remove":[)" + ghost + "]}"),
            R"({"result":{"report":{"outcome":"unchanged","version":2,"count":1},"skipped":[]}})");
  EXPECT_EQ(count("POST", "/machine/v1/inventory"), posts);

  // A version mismatch on a delta: exactly one full resend.
  server_.push("POST", "/machine/v1/inventory",
               Reply::json(409, R"({"code":"CONFLICT","details":{"reason":"inventory_version_mismatch"}})"));
  server_.on("POST", "/machine/v1/inventory", Reply::json(200, R"({"inventory_version":5})"));
  EXPECT_EQ(d_->call("inventory.sync_selected", std::string(R"({"remove":[)") + kAlpha + "]}"),
            R"({"result":{"report":{"outcome":"reported","mode":"full","version":5,"count":0},"skipped":[]}})");
  // Two posts in all: the refused delta and one full report, with alpha removed. Had the helper
  // sent another delta, the body below would not have the mode `full`.
  EXPECT_EQ(count("POST", "/machine/v1/inventory"), posts + 2);
  EXPECT_EQ(last_body("POST", "/machine/v1/inventory"), R"({"machine_id":"m1","mode":"full","items":[]})");

  // Another refusal: the error with its code as an event and in the status.
  server_.push("POST", "/machine/v1/inventory", Reply::json(500, R"({"code":"BOOM"})"));
  EXPECT_TRUE(d_->call("inventory.rescan").starts_with(R"({"error":{"code":"BOOM")"));
  EXPECT_TRUE(d_->next_event(R"({"event":"inventory.event","data":{"kind":"error","code":"BOOM"}})"));
  EXPECT_NE(status().find(R"("last_error":"BOOM")"), std::string::npos);

  // Sync turned off on the server: the outcome, the watch stopped, the selection refused.
  server_.push("POST", "/machine/v1/inventory",
               Reply::json(403, R"({"code":"FORBIDDEN","details":{"reason":"inventory_sync_disabled"}})"));
  EXPECT_EQ(d_->call("inventory.rescan"), R"({"result":{"outcome":"sync_disabled"}})");
  EXPECT_TRUE(d_->next_event(R"({"event":"inventory.event","data":{"kind":"sync_disabled"}})"));
  EXPECT_NE(status().find(R"({"result":{"sync_enabled":false,)"), std::string::npos);
  // BOOM is still the last error. Sync being off is an outcome and not an error, so it neither
  // replaces nor clears the code recorded before.
  EXPECT_NE(status().find(R"("last_error":"BOOM","watching":false)"), std::string::npos) << status();
  EXPECT_EQ(d_->call("inventory.sync_selected", std::string(R"({"add":[)") + kAlpha + "]}"),
            R"({"error":{"code":"INVENTORY_SYNC_OFF","message":"Sync Skills and MCP is not turned on for this computer"}})");
}

TEST_F(InventoryE2E, ScanRowsOfSkillsAndMcpServers) {
  skill(home(), "alpha");
  write_file(home() / ".claude.json", R"({"mcpServers":{"fs":{"command":"npx","args":["srv"]}}})");
  // Sync is off, and the scan still has to answer: looking at what is on this computer doesn't
  // depend on reporting it.
  sync_on(false);
  start();
  const std::string first = d_->call("inventory.scan_results");
  auto parsed = json::parse(first);
  ASSERT_TRUE(parsed) << first;
  const json::Value& result = *parsed->find("result");
  ASSERT_TRUE(result.find("scanned_at")->is_u64());
  const auto& items = result.find("items")->as_array();
  ASSERT_EQ(items.size(), 2u) << first;
  const json::Value* mcp = nullptr;
  const json::Value* sk = nullptr;
  // The conditional picks which of the two pointers is assigned. Both point into `parsed`, so they
  // stay valid only while it lives, and two rows of one kind would leave the other pointer null.
  for (const auto& row : items) (row.find("kind")->as_string() == "mcp" ? mcp : sk) = &row;
  ASSERT_TRUE(mcp && sk);
  // A server entry in a config file has no folder to measure or hash, so its size is null and its
  // fingerprint is absent, while the skill has both.
  EXPECT_TRUE(mcp->find("size")->is_null());
  EXPECT_EQ(mcp->find("fingerprint"), nullptr);
  EXPECT_EQ(mcp->find("origin")->as_string(), mcp->find("family")->as_string());
  EXPECT_TRUE(sk->find("size")->is_u64());
  EXPECT_GT(sk->find("size")->as_u64(), 0u);
  EXPECT_TRUE(sk->find("fingerprint")->as_string().starts_with("sha256:"));
  EXPECT_EQ(sk->find("path")->as_string(), (home() / ".claude/skills/alpha").string());
  EXPECT_FALSE(sk->find("selected")->as_bool());
  EXPECT_FALSE(result.find("watching")->as_bool());
  // A stored scan answers again with the same time.
  auto again = json::parse(d_->call("inventory.scan_results"));
  // An equal time shows that the second call gave back the stored scan; a new scan would have been
  // stamped with its own time.
  EXPECT_EQ(again->find("result")->find("scanned_at")->as_u64(), result.find("scanned_at")->as_u64());
}

TEST_F(InventoryE2E, Promotion) {
  skill(home(), "alpha");
  // `TOKEN` holds a literal value and the url carries one in its query, so both are refused. `OK`
  // holds a `${OK}` reference and is not among the fields listed.
  write_file(home() / ".claude.json",
        R"({"mcpServers":{"fs":{"command":"npx","env":{"TOKEN":"abc","OK":"${OK}"},"url":"https://h/x?api_key=lit"}}})");
  // The last two items share one folder and differ in the hooks that the server lists, so the
  // demand to confirm hooks follows from the server's item.
  sync_on(false, R"([{"item_id":"i-mcp","item":{"kind":"mcp","scope":"user","source_root":"~/.claude.json#/mcpServers/fs"}},)"
                 R"({"item_id":"i-hooks","item":{"kind":"skill","scope":"user","source_root":"~/.claude/skills/alpha",)"
                 R"("has_hooks":true,"hooks":["PreToolUse"]}},)"
                 R"({"item_id":"i-skill","item":{"kind":"skill","scope":"user","source_root":"~/.claude/skills/alpha"}}])");
  start();
  EXPECT_EQ(d_->call("inventory.promote", R"({"item_id":"i-mcp"})"),
            R"({"error":{"code":"PLAINTEXT_SECRET","message":"These values are still in plain text: env.TOKEN, url. )"
            R"(Change them to ${VAR} in the local config before promoting","details":{"reason":"plaintext_secret",)"
            R"("fields":["env.TOKEN","url"]}}})");
  EXPECT_EQ(d_->call("inventory.promote", R"({"item_id":"i-hooks"})"),
            R"({"error":{"code":"HOOKS_ACK_REQUIRED","message":"This item has hooks that will run in the workspace's )"
            R"(sessions after promotion; confirm before promoting","details":{"reason":"hooks_ack_required",)"
            R"("hooks":["PreToolUse"]}}})");
  EXPECT_EQ(d_->call("inventory.promote", R"({"item_id":"nope"})"),
            R"({"error":{"code":"NOT_FOUND","message":"this item isn't in this computer's inventory"}})");
  // The refusals above were decided in the helper: no promotion was opened for either item.
  EXPECT_EQ(count("POST", "/v1/inventory/i-mcp:promote") + count("POST", "/v1/inventory/i-hooks:promote"), 0u);

  // No byte limit given: the default one; the upload refused: no confirmation.
  server_.on("POST", "/v1/inventory/i-skill:promote",
             Reply::json(200, R"({"promotion_id":"pr1","upload_url":")" + server_.base_url() + R"(/upload"})"));
  // One refused upload is queued here, and the route's lasting reply follows further down, so the
  // first attempt fails and the second goes through.
  server_.push("PUT", "/upload", Reply::json(403, "{}"));
  EXPECT_EQ(d_->call("inventory.promote", R"({"item_id":"i-skill"})"),
            R"x({"error":{"code":"UPLOAD_FAILED","message":"upload failed (403)"}})x");
  EXPECT_EQ(last_body("POST", "/v1/inventory/i-skill:promote"), R"({"item_id":"i-skill","acknowledge_hooks":false})");
  EXPECT_EQ(count("POST", "/v1/inventory/promotions/pr1:complete"), 0u);

  server_.on("PUT", "/upload", Reply::json(200, "{}"));
  server_.on("POST", "/v1/inventory/promotions/pr1:complete", Reply::json(200, R"({"plugin_id":"pl1"})"));
  EXPECT_EQ(d_->call("inventory.promote", R"({"item_id":"i-skill"})"),
            R"({"result":{"item_id":"i-skill","plugin":{"plugin_id":"pl1"}}})");
  // The loop goes through both uploads, the refused one included, and keeps the last body. Neither
  // request may carry the `authorization` header, which would hand the user's token to whatever
  // host the upload URL names.
  std::string uploaded;
  for (auto& r : server_.requests()) {
    if (r.method == "PUT") {
      uploaded = r.body;
      EXPECT_EQ(r.header("content-type"), "application/gzip");
      EXPECT_FALSE(r.header("authorization"));
    }
  }
  auto confirm = json::parse(last_body("POST", "/v1/inventory/promotions/pr1:complete"));
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->find("promotion_id")->as_string(), "pr1");
  // The confirmed size has to be that of the bytes the server received. The digest is `sha256:`, 7
  // characters, and 64 hexadecimal digits.
  EXPECT_EQ(confirm->find("size")->as_u64(), uploaded.size());
  const std::string digest = confirm->find("digest")->as_string();
  EXPECT_EQ(digest.size(), 7u + 64u);
  EXPECT_TRUE(digest.starts_with("sha256:"));

  // A limit of 0 refuses every package with the packer's own code.
  server_.on("POST", "/v1/inventory/i-skill:promote",
             Reply::json(200, R"({"promotion_id":"pr2","upload_url":"http://127.0.0.1:1/x","max_bytes":0})"));
  EXPECT_TRUE(d_->call("inventory.promote", R"({"item_id":"i-skill"})").starts_with(R"({"error":{"code":"too_large")"));
}

// A promotion killed while one of its calls waits for the server, and asked again after the next
// start: the retry opens a promotion of its own and confirms only that one, with the package it
// uploaded, and the item's folder is as it was.
TEST_F(InventoryE2E, APromotionKilledMidwayIsMadeAfreshOnTheRetry) {
  skill(home(), "alpha");
  write_file(home() / ".claude/skills/alpha/notes/a.txt", "notes");
  sync_on(false, R"([{"item_id":"i-skill","item":{"kind":"skill","scope":"user","source_root":"~/.claude/skills/alpha"}}])");
  // Maps each path below the skill to its content, or to a slash for a directory. A map is ordered
  // by key, so two snapshots compare equal whatever order the directory was read in.
  auto folder = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(home() / ".claude/skills/alpha")) {
      out[e.path().string()] = e.is_regular_file() ? testing_support::read_file(e.path()) : "/";
    }
    return out;
  };
  const auto before = folder();
  server_.on("PUT", "/upload", Reply::json(200, "{}"));
  for (const std::string held : {"open", "upload", "confirm"}) {
    SCOPED_TRACE("killed while the " + held + " waits");
    const std::string killed = "pk-" + held;
    const std::string retry = "pr-" + held;
    auto opened = [&](const std::string& id) {
      return Reply::json(200, R"({"promotion_id":")" + id + R"(","upload_url":")" + server_.base_url() + R"(/upload"})");
    };
    // Each round has its own gate. A reply held by it is not sent until the gate opens, which
    // stops the helper at a known point of the promotion.
    auto gate = std::make_shared<testing_support::ReplyGate>();
    auto hold = [&](Reply r) { return Reply::held(gate, std::move(r)); };
    // Two replies are queued for opening a promotion: the first is taken by the run that gets
    // killed, the second by the retry. That is how the two promotion ids are told apart below.
    server_.push("POST", "/v1/inventory/i-skill:promote", held == "open" ? hold(opened(killed)) : opened(killed));
    server_.push("POST", "/v1/inventory/i-skill:promote", opened(retry));
    if (held == "upload") server_.push("PUT", "/upload", hold(Reply::json(200, "{}")));
    // The killed promotion's confirmation is held in each round, but the helper gets that far in
    // the `confirm` round alone.
    server_.on("POST", "/v1/inventory/promotions/" + killed + ":complete", hold(Reply::json(200, "{}")));
    server_.on("POST", "/v1/inventory/promotions/" + retry + ":complete", Reply::json(200, R"({"plugin_id":"pl1"})"));

    ASSERT_NO_FATAL_FAILURE(start());
    // The line is sent directly because `call` waits for a reply, and this request gets none
    // before the kill.
    d_->process().send_line(R"({"id":9999,"method":"inventory.promote","params":{"item_id":"i-skill"}})");
    // The server must have received the request before the signal goes out; without this wait the
    // helper might be killed too early and the round would test something else.
    ASSERT_TRUE(gate->wait_held(1, std::chrono::seconds(20)));
    d_->process().signal(SIGKILL);
    // SIGKILL is 9, so the status is 137. The helper can't catch this signal, so it has no chance
    // to tidy up.
    ASSERT_EQ(d_->process().wait(std::chrono::seconds(30)), 128 + SIGKILL);
    gate->open();
    // How many uploads there have been depends on the round: none by the killed run in `open`, one
    // in the others. The retry has to add exactly one to whatever stands here.
    const std::size_t puts = count("PUT", "/upload");

    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(d_->call("inventory.promote", R"({"item_id":"i-skill"})"),
              R"({"result":{"item_id":"i-skill","plugin":{"plugin_id":"pl1"}}})");
    EXPECT_EQ(count("POST", "/v1/inventory/promotions/" + retry + ":complete"), 1u);
    // In the `confirm` round the killed run's own request had reached the server, which accounts
    // for the one. The retry adds none to it.
    EXPECT_EQ(count("POST", "/v1/inventory/promotions/" + killed + ":complete"), held == "confirm" ? 1u : 0u);
    ASSERT_EQ(count("PUT", "/upload"), puts + 1);
    std::string uploaded;
    for (auto& r : server_.requests()) {
      if (r.method == "PUT") uploaded = r.body;
    }
    auto confirm = json::parse(last_body("POST", "/v1/inventory/promotions/" + retry + ":complete"));
    ASSERT_TRUE(confirm);
    EXPECT_EQ(confirm->find("size")->as_u64(), uploaded.size());
    EXPECT_EQ(folder(), before);
  }
}

TEST_F(InventoryE2E, TheFirstIdentityLookupStartsThePolicyTaskThatMigratesStoredGrants) {
  // A grant stored by an earlier run, its working folder outside the chat folders.
  const fs::path work = tmp_.path() / "work";
  fs::create_directories(work);
  fs::create_directories(tmp_.path() / "data");
  {
    // The block closes the store again before the helper opens the same database.
    auto opened = store::Store::open(tmp_.path() / "data" / "helper.sqlite3");
    ASSERT_TRUE(opened);
    testing_support::put_grant(*opened, work);
  }
  const std::string policy = "/v1/workspaces/w1/machines/m1/policy";
  server_.on("PATCH", policy,
             Reply::json(200, R"({"exec_enabled":true,"exec_scope":"custom","exec_roots":[")" + work.string() + R"("]})"));
  server_.on("GET", policy, Reply::json(200, R"({"exec_enabled":true})"));
  sync_on(false);
  start();
  d_->sign_in("tok", "u1");
  ASSERT_TRUE(eventually([&] { return count("PATCH", policy) == 1; }));
  EXPECT_EQ(last_body("PATCH", policy), R"({"workspace_id":"w1","machine_id":"m1","exec_enabled":true,)"
                                        R"("exec_scope":"custom","exec_roots":[")" + work.string() + R"("]})");
  // The mark is written by the helper in its own time, so the test opens the database afresh on
  // each try and reads what has been stored by then.
  ASSERT_TRUE(eventually([&] {
    auto opened = store::Store::open(tmp_.path() / "data" / "helper.sqlite3");
    if (!opened) return false;
    auto mark = opened->get<bool>("local_exec.policy_migrated");
    // Three things have to hold: the read succeeded, a value is stored, and the value is true.
    return mark && *mark && **mark;
  }));
  // Signed out and in again: the task runs again, and with the mark written it only fetches.
  EXPECT_EQ(d_->call("auth.clear"), R"({"result":{}})");
  // Counted after the sign-out and before the new sign-in, so a further fetch belongs to the
  // second run. When it has been seen, the count of PATCH requests is still 1.
  const std::size_t gets = count("GET", policy);
  d_->sign_in("tok", "u1");
  ASSERT_TRUE(eventually([&] { return count("GET", policy) > gets; }));
  EXPECT_EQ(count("PATCH", policy), 1u);
}

// Skill folders made by system calls alone: the scale tests make tens of thousands.
void many_skills(const fs::path& dir, std::size_t n) {
  fs::create_directories(dir);
  // The folders are named s0, s1 and so on, and `mkdir` has to succeed, so this can run once for a
  // directory. A failed ASSERT leaves this function and not the test.
  for (std::size_t i = 0; i < n; ++i) {
    const std::string name = "s" + std::to_string(i);
    const fs::path folder = dir / name;
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string text = "---\nname: " + name + "\ndescription: does " + name + "\n---\n";
    const int fd = ::open((folder / "SKILL.md").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
}

// A session writing only into its own project: 2,000 skill folders there push neither the
// user's selected skill nor the user's MCP server out of the report.
TEST_F(InventoryE2E, AProjectsSkillsNeverPushTheUsersItemsOut) {
  skill(home(), "alpha");
  write_file(home() / ".claude.json", R"({"mcpServers":{"srv":{"command":"cat"}}})");
  sync_on(false, std::string(R"([{"status":"present","item":)") + kAlpha +
                     R"(},{"status":"present","item":{"family":"claude_code","kind":"mcp","scope":"user","name":"srv"}}])");
  start();
  // The project is set up through the helper, so this comes after `start`. The skills are written
  // before the rescan, which therefore sees them all at once.
  many_skills(project("p1", "r1") / ".claude/skills", 2'000);
  // There are 2,002 candidates: 2,000 project skills and the two items of the user. The report
  // holds 2,000, and as both user items are in its body, it is project skills that give way.
  ASSERT_EQ(d_->call("inventory.rescan"), R"({"result":{"outcome":"reported","mode":"full","version":1,"count":2000}})");
  const std::string body = last_body("POST", "/machine/v1/inventory");
  EXPECT_NE(body.find(R"("scope":"user","name":"alpha")"), std::string::npos);
  EXPECT_NE(body.find(R"("kind":"mcp","scope":"user","name":"srv")"), std::string::npos);
  EXPECT_NE(status().find(R"("count":2000,)"), std::string::npos) << status();
}

// A file at a project's root appended every 0.8 s: a skill made meanwhile in another project
// is still reported within 15 seconds.
TEST_F(InventoryE2E, ASkillIsReportedUnderChangesThatNeverStop) {
  sync_on(true);
  start();
  const fs::path busy = project("p1", "r1");
  const fs::path other = project("p2", "r2");
  fs::create_directories(other / ".claude/skills");
  sign_in_and_report();
  ASSERT_TRUE(eventually([&] { return status().find(R"("watching":true)") != std::string::npos; }));
  std::atomic<bool> done{false};
  std::thread churn([&] {
    std::ofstream log(busy / "build.log");
    while (!done) {
      // The flush makes each line a write to the file. Left in the stream's buffer, the lines
      // would cause no change that the helper could notice.
      log << "line\n" << std::flush;
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(2'500));  // the churn under way first
  // Taken before the skill is made, so that reports already posted don't count.
  const std::size_t posts = count("POST", "/machine/v1/inventory");
  skill(other, "fresh");
  const auto made = std::chrono::steady_clock::now();
  // The polling may take 20 seconds, longer than the 15 that are allowed, so a report that is a
  // little late is still found and fails with its time measured.
  const bool seen = eventually([&] { return reported_since(posts, {R"("scope":"project:r2","name":"fresh")"}); },
                               std::chrono::seconds(20));
  const auto took = std::chrono::steady_clock::now() - made;
  // The thread is stopped and joined before the assertions. A fatal one returns from the test, and
  // destroying a thread that can still be joined ends the whole test program.
  done = true;
  churn.join();
  ASSERT_TRUE(seen);
  EXPECT_LT(took, std::chrono::seconds(15));
}

// The helper allowed only a few inotify watches: the project's skill folders do not fit, the
// log says so once, and a skill made there is reported all the same.
TEST_F(InventoryE2E, ASkillIsReportedWhereTheWatchesRanOut) {
  sync_on(true);
  // Twelve watches against forty skill folders, so one watch for each folder can't be had.
  start(std::nullopt, 12);
  const fs::path root = project("p1", "r1");
  many_skills(root / ".claude/skills", 40);
  sign_in_and_report();
  ASSERT_TRUE(eventually([&] { return status().find(R"("watching":true)") != std::string::npos; }));
  const std::size_t posts = count("POST", "/machine/v1/inventory");
  skill(root, "fresh");
  ASSERT_TRUE(eventually([&] { return reported_since(posts, {R"("scope":"project:r1","name":"fresh")"}); },
                         std::chrono::seconds(15)));
  const std::string log = d_->process().stderr_text();
  const std::string said = "文件监视数不够：监视不到的目录改为定时查看";
  EXPECT_NE(log.find(said), std::string::npos) << log;
  // The first and last place of the text are the same, so it was logged once. The check before it
  // is needed because both searches give `npos` when the text is missing.
  EXPECT_EQ(log.find(said), log.rfind(said)) << log;
}

// A 32 GiB sparse file in a project's skill folder: neither a rescan nor a change of the
// selection waits for it to be read.
TEST_F(InventoryE2E, AHugeSparseFileCostsNoScanTime) {
  sync_on(true);
  start();
  const fs::path root = project("p1", "r1");
  skill(root, "big");
  // 32 shifted by 30 is 34,359,738,368, too large for a 32-bit int, hence the 64-bit type.
  testing_support::write_sparse(root / ".claude/skills/big/weights.bin", std::uint64_t{32} << 30);
  const std::string key = R"({"family":"claude_code","kind":"skill","scope":"project:r1","name":"big"})";
  for (int round = 0; round < 5; ++round) {
    auto started = std::chrono::steady_clock::now();
    const std::string rescan = d_->call("inventory.rescan");
    EXPECT_TRUE(rescan.starts_with(R"({"result":{"outcome":"reported")")) << rescan;
    // Reading 32 GiB within ten seconds would take over 3 GB a second, so a scan that read the
    // file would normally miss this limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    started = std::chrono::steady_clock::now();
    // The first round takes the skill out of the selection and the later ones put it in, so both
    // kinds of change are timed and the last report holds it again.
    const std::string selected = d_->call("inventory.sync_selected", (round == 0 ? R"({"remove":[)" : R"({"add":[)") + key + "]}");
    EXPECT_TRUE(selected.starts_with(R"({"result":{"report":)")) << selected;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
  EXPECT_NE(last_body("POST", "/machine/v1/inventory").find(R"("name":"big")"), std::string::npos);
}

// A user's scale: thousands of project skills, one of them deep, and a thousand MCP servers.
// No desktop call waits for a rescan, and rescans of an unchanged tree keep memory flat. The
// stress run (TANDREL_STRESS set) takes 30,000 skills and a chain 10,000 deep; a stress run of
// its own with TANDREL_INVENTORY_SKILLS=100000 takes the largest tree, past ctest's time for a test.
TEST_F(InventoryE2E, RescansAtScaleKeepPingsPromptAndMemoryFlat) {
  if (testing_support::kSanitized) GTEST_SKIP() << "a sanitizer's time and memory say nothing of the helper's";
  const bool stress = std::getenv("TANDREL_STRESS") != nullptr;
  const char* asked = std::getenv("TANDREL_INVENTORY_SKILLS");
  // An explicit number wins over the stress setting, which wins over the default of 5,000. The
  // depth of the chain follows the stress setting alone.
  const int skills = asked ? std::atoi(asked) : stress ? 30'000 : 5'000;
  sync_on(false);
  start();
  const fs::path root = project("p1", "r1");
  many_skills(root / ".claude/skills", skills);
  fs::create_directories(root / ".claude/skills/deep");
  write_file(root / ".claude/skills/deep/SKILL.md", "---\nname: deep\ndescription: deep\n---\n");
  testing_support::make_chain(root / ".claude/skills/deep", stress ? 10'000 : 500, "d", "leaf");
  std::string servers;
  // The comma goes in front of each entry but the first, so the pieces join into valid JSON
  // members m0 to m999.
  for (int i = 0; i < 1'000; ++i) servers += (i ? "," : "") + std::string(R"("m)") + std::to_string(i) + R"(":{"command":"cat"})";
  write_file(root / ".mcp.json", R"({"mcpServers":{)" + servers + "}}");

  // Sends the call and pings until its reply is there: the longest a ping waited.
  auto slowest_ping_during = [&](const std::string& method, const std::string& params) {
    const int id = d_->next_id();
    // Sent directly, not through `call`, so that pings can go out while the scan is still running.
    d_->process().send_line(R"({"id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" + params + "}");
    // The comma ends the id, so waiting for 7 doesn't take the reply to 70 for its own.
    const std::string mark = R"({"id":)" + std::to_string(id) + ",";
    std::chrono::steady_clock::duration slowest{};
    while (d_->notes(mark).empty()) {
      const auto sent = std::chrono::steady_clock::now();
      const std::string pong = d_->call("helper.ping");
      slowest = std::max(slowest, std::chrono::steady_clock::now() - sent);
      // A ping that fails ends the loop; if the helper had died, the awaited reply would never
      // come and the loop would not end. A scan that is answered before the first ping leaves the
      // result at zero.
      if (!pong.starts_with(R"({"result")")) {
        ADD_FAILURE() << pong;
        break;
      }
    }
    const std::string reply = d_->reply(id);
    // The message is cut to 200 characters because a reply can hold thousands of rows.
    EXPECT_TRUE(reply.starts_with(R"({"result")")) << reply.substr(0, 200);
    return slowest;
  };
  long first = 0;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Rounds 0, 2 and 4 ask for the rows with a new scan, rounds 1 and 3 for a report, so both
    // ways through the tree are repeated.
    const bool rows = round % 2 == 0;
    const auto slowest = rows ? slowest_ping_during("inventory.scan_results", R"({"rescan":true})")
                              : slowest_ping_during("inventory.rescan", "{}");
    EXPECT_LT(slowest, std::chrono::seconds(1)) << (rows ? "rows" : "report");
    // The baseline is taken after the first full scan, so memory that the helper sets up once and
    // keeps is not counted as growth.
    if (round == 0) first = testing_support::resident_kib(d_->process().pid());
  }
  const long last = testing_support::resident_kib(d_->process().pid());
  // The sizes are in KiB, so the allowance of 64 * 1024 is 64 MiB over the four rounds after the
  // baseline.
  EXPECT_LT(last, first + 64 * 1024) << first << " KiB then " << last << " KiB";
}

}  // namespace
