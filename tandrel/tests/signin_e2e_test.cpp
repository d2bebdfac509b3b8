// Sign-in with credentials that have lapsed or that the server will not take, through the real
// binary: "auth.set" answers at once, every method still gets its reply, a ping behind them is
// answered at once, end of input ends the helper; and a later good sign-in brings live sync up.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop_client.h"
#include "eventually.h"
#include "fake_server.h"
#include "json/parse.h"
#include "loopback_port.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::Desktop;
using testing_support::FakeServer;
using testing_support::far_future_ms;
using testing_support::Reply;
using testing_support::TempDir;

// The longest a method may take against a server that never answers: three attempts at the
// 30 s limit of one request, and a little for the machine.
constexpr auto kMethodBound = 95s;

// Reads the wall clock, not the steady `Clock` used for timing below, because the result becomes
// an `expires_at`, which counts milliseconds since the Unix epoch.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Wraps a path as a JSON string without escaping anything, so it holds only for paths free of
// quotes, backslashes and control characters.
std::string q(const fs::path& p) { return "\"" + p.string() + "\""; }

// Every desktop method but the three that end or rebuild the helper's state ("helper.init",
// "helper.shutdown", "auth.clear"), each with params it could plausibly be sent.
std::vector<std::pair<std::string, std::string>> all_methods(const fs::path& tmp) {
  // Only these two folders are created; the "pack", "prepare" and "export.zip" paths below are
  // merely named. They all lie under `tmp`, so whatever a method writes there stays inside the
  // test's own directory.
  const fs::path project = tmp / "project";
  const fs::path extra = tmp / "extra";
  fs::create_directories(project);
  fs::create_directories(extra);
  // The order here is the order of sending. A method added to this list is covered by the test
  // without further change, since ids and the expected reply count are derived from the list.
  return {
      {"upload.scan", "{\"path\":" + q(project) + "}"},
      {"sync.prescan", "{\"path\":" + q(project) + "}"},
      {"session_import.list", R"({"source":"claude_code"})"},
      {"session_import.pack", "{\"id\":\"s-none\",\"out_dir\":" + q(tmp / "pack") + "}"},
      {"session_import.prepare", "{\"id\":\"s-none\",\"out_dir\":" + q(tmp / "prepare") + "}"},
      {"devices.list", "{}"},
      {"devices.local", "{}"},
      {"devices.register", "{}"},
      {"devices.revoke", R"({"device_id":"d-other"})"},
      {"harness.detect", "{}"},
      {"harness.running", "{}"},
      {"harness.models", R"({"kind":"claude_code"})"},
      {"harness.set_default", R"({"kind":"codex"})"},
      {"local_run.start", R"({"session_id":"S1","harness":"claude_code"})"},
      {"local_run.send", R"({"session_id":"S1","message":{"clientMsgId":"m1","session_id":"S1","text":"hi"}})"},
      {"local_run.stop", R"({"session_id":"S1"})"},
      {"local_run.status", "{}"},
      {"local_run.answer_approval", R"({"session_id":"S1","approval_id":"a1","decision":"allow"})"},
      {"handoff.start", R"({"session_id":"S1","to_side":"local"})"},
      {"handoff.status", "{}"},
      {"handoff.export", "{\"session_id\":\"S1\",\"path\":" + q(tmp / "export.zip") + "}"},
      {"sync.authorize_folder", "{\"project_id\":\"p1\",\"path\":" + q(project) + ",\"origin\":\"settings\"}"},
      {"sync.unauthorize", R"({"sync_folder_id":"f1"})"},
      {"sync.status", "{}"},
      {"sync.live_status", "{}"},
      {"sync.live_refresh", "{}"},
      {"sync.now", R"({"sync_folder_id":"f1"})"},
      {"sync.push", R"({"sync_folder_id":"f1"})"},
      {"sync.pull", R"({"sync_folder_id":"f1"})"},
      {"sync.retry", R"({"sync_folder_id":"f1","direction":null})"},
      {"sync.pending", R"({"sync_folder_id":"f1"})"},
      {"sync.pause", R"({"sync_folder_id":"f1","paused":true})"},
      {"sync.set_excludes", R"({"sync_folder_id":"f1","excludes":["*.log"]})"},
      {"sync.list_conflicts", R"({"sync_folder_id":"f1","status":null})"},
      {"sync.conflict_diff", R"({"conflict_id":"c1"})"},
      {"sync.resolve_conflict", R"({"conflict_id":"c1","choice":"keep_local"})"},
      {"local_exec.prepare", R"({"session_id":"s1"})"},
      {"local_exec.start", R"({"session_id":"s1"})"},
      {"local_exec.revoke", R"({"session_id":"s1"})"},
      {"local_exec.cancel", R"({"session_id":"s1"})"},
      {"local_exec.status", "{}"},
      {"local_exec.reconnect", "{}"},
      {"local_exec.set_workdir", "{\"project_id\":\"p1\",\"path\":" + q(project) + "}"},
      {"local_exec.add_dir", "{\"project_id\":\"p1\",\"path\":" + q(extra) + "}"},
      {"local_exec.remove_dir", R"({"project_id":"p1","source_id":"src-1"})"},
      {"local_exec.list_dirs", R"({"project_id":"p1"})"},
      {"local_exec.authorize", "{\"session_id\":\"s1\",\"scope\":\"project\",\"path\":" + q(project) + "}"},
      {"local_exec.confirm_answer", R"({"id":"c-1","allow":false})"},
      {"local_exec.policy", "{}"},
      {"local_exec.policy_set", R"({"dispatch_enabled":true,"exec_scope":null,"exec_enabled":false})"},
      {"local_exec.preview_restart", R"({"session_id":"s1","port":39999,"wait_seconds":1})"},
      {"inventory.list", "{}"},
      {"inventory.status", "{}"},
      {"inventory.rescan", "{}"},
      {"inventory.scan_results", "{}"},
      {"inventory.sync_set", R"({"enabled":true})"},
      {"inventory.sync_selected",
       R"({"add":[{"family":"claude_code","kind":"skill","scope":"user","name":"alpha"}]})"},
      {"inventory.item_set_enabled", R"({"item_id":"i1","enabled":true})"},
      {"inventory.promote", R"({"item_id":"i1"})"},
  };
}

// How the server side behaves in a case. `Refused` starts no server at all, `Silent` accepts
// requests but never replies, and `Lapsed` gets the same 404 replies as `NotFound`, leaving the
// expiry as the thing that differs.
enum class Server { Unauthorized, Unavailable, NotFound, Silent, Refused, Lapsed };

// Which `expires_at` the token carries. The test body turns these into milliseconds, so
// `SecondAgo` is worked out when the case runs, not when the suite is registered.
enum class Expiry { Far, Zero, Five, SecondAgo };

// One row of the parameter table. `name` becomes the test's suffix, so GoogleTest needs it to be
// unique and made of letters, digits or underscores.
struct Case {
  std::string name;
  Server server;
  Expiry expiry;
};

// The helper's environment: a home of its own, and no coding agent to be found.
std::map<std::string, std::string> quiet_env(const fs::path& home) {
  // The directory has to exist before the helper starts with it as HOME.
  fs::create_directories(home);
  return {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}};
}

class SignInE2e : public ::testing::TestWithParam<Case> {};

// Signs in, then sends the whole batch in one write and pairs replies with methods by id, so the
// replies may come in any order. The time each one took is measured from that single write.
TEST_P(SignInE2e, EveryMethodIsAnsweredAndTheHelperStaysResponsive) {
  const Case& k = GetParam();
  TempDir tmp;
  // Optional because the `Refused` case has none. Declared before the `Desktop`, so it is
  // destroyed after it and the helper never outlives the server it talks to.
  std::optional<FakeServer> server;
  std::string base;
  if (k.server == Server::Refused) {
    // A port that was free a moment ago has no listener, so a connection to it is refused at once
    // instead of hanging.
    base = "http://127.0.0.1:" + std::to_string(testing_support::free_loopback_port());
  } else {
    server.emplace();
    // Unauthorized gives 401, Unavailable 503, and whatever remains 404. `Silent` also ends up
    // with 404 here, but its handler never sends it.
    unsigned status = k.server == Server::Unauthorized ? 401 : k.server == Server::Unavailable ? 503 : 404;
    bool silent = k.server == Server::Silent;
    // Captures by value, since the handler is called after these locals have gone out of scope. It
    // ignores the request, so every path gets the same answer.
    server->handle([status, silent](const testing_support::RecordedRequest&) {
      return silent ? Reply::never() : Reply::json(status, R"({"code":"REFUSED"})");
    });
    base = server->base_url();
  }
  Desktop d(TANDREL_BINARY, quiet_env(tmp / "home"), {}, kMethodBound);
  d.init(tmp / "data", base);

  // Zero and Five are instants at the very start of 1970, long past; SecondAgo is a token that has
  // only just run out.
  const std::uint64_t expires = k.expiry == Expiry::Far    ? far_future_ms()
                               : k.expiry == Expiry::Zero ? 0
                               : k.expiry == Expiry::Five ? 5
                                                          : now_ms() - 1000;
  const auto asked = Clock::now();
  std::string signed_in = d.call("auth.set", R"({"access_token":"tok","expires_at":)" + std::to_string(expires) +
                                                 R"(,"user_id":"u1"})");
  // Even a lapsed token is expected to give a result, not an error: the sign-in is accepted and
  // the trouble shows later.
  EXPECT_TRUE(signed_in.starts_with(R"({"result":{"user_id":"u1")")) << signed_in;
  // With the silent server, a sign-in that waited for an answer would run far past this limit.
  EXPECT_LT(Clock::now() - asked, 2s);

  // Everything at once, the ping last.
  const auto methods = all_methods(tmp.path());
  // Maps each request id to its method, so that a missing reply can be reported by name.
  std::map<int, std::string> by_id;
  std::string lines;
  for (const auto& [method, params] : methods) {
    int id = d.next_id();
    by_id[id] = method;
    // One request per line: the newline is what ends it.
    lines += R"({"id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" + params + "}\n";
  }
  const int ping = d.next_id();
  lines += R"({"id":)" + std::to_string(ping) + R"(,"method":"helper.ping"})" "\n";
  const auto sent = Clock::now();
  d.process().write(lines);

  std::map<int, Clock::duration> took;
  // Waits for one reply per method plus the ping. The loop also ends at the deadline or when no
  // further line comes, and the checks below then tell which replies are missing.
  while (took.size() < by_id.size() + 1) {
    // One deadline is shared by the whole batch, not restarted per line: if 60 s have gone since
    // the write, the next read may wait 35 s at most.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(sent + kMethodBound - Clock::now());
    if (left <= 0ms) break;
    auto line = d.process().read_line(left);
    if (!line) break;
    auto v = json::parse(*line);
    if (!v || !v->find("id") || !v->find("id")->is_integer()) continue;  // a notification
    const json::Value* id = v->find("id");
    // The parser may hold the integer as unsigned or signed, so both are brought to `int`, the key
    // type of `by_id`.
    took[id->is_u64() ? static_cast<int>(id->as_u64()) : static_cast<int>(id->as_i64())] = Clock::now() - sent;
  }
  // Must stop the test here: `took[ping]` on a missing key would insert a zero duration, and the
  // check for under 1 s would pass.
  ASSERT_TRUE(took.count(ping)) << "no answer to the ping";
  EXPECT_LT(took[ping], 1s);
  // Does not stop at the first failure, so one run names every method left unanswered.
  for (const auto& [id, method] : by_id) {
    EXPECT_TRUE(took.count(id)) << method << " got no reply within the bound";
  }

  // Kept out of the batch because it would end the sign-in that the other methods are being tried
  // under.
  EXPECT_TRUE(d.call("auth.clear").starts_with(R"({"result":)"));
  d.process().close_stdin();
  EXPECT_EQ(d.process().wait(10s), 0);
}

// A token already lapsed when it is handed over stops live sync at its first look; the next
// good sign-in must start it again. The folder was authorised by an earlier run, so only live
// sync's own refresh can list it.
TEST(LapsedSignInE2e, AGoodSignInAfterItBringsLiveSyncUp) {
  TempDir tmp;
  FakeServer server;
  // The same row answers the create, the update and the listing, so the folder looks alike in both
  // runs.
  const std::string row = R"({"sync_folder_id":"f1","device_id":"d1","project_id":"p1","status":"active",)"
                          R"("user_excludes":[]})";
  server.on("GET", "/v1/ws", Reply::json(404, R"({"code":"NOT_FOUND"})"));
  server.on("POST", "/v1/devices", Reply::json(201, R"({"device_id":"d1","client_device_id":"cd-1","name":"Box",)"
                                                      R"("platform":"linux","status":"active","created_at":"t"})"));
  server.on("POST", "/v1/sync/folders", Reply::json(201, row));
  server.on("PATCH", "/v1/sync/folders/f1", Reply::json(200, row));
  server.on("GET", "/v1/sync/folders", Reply::json(200, R"({"folders":[)" + row + "]}"));
  server.on("GET", "/v1/sync/settings", Reply::json(200, R"({"effective_mode":"auto"})"));
  // The channel is never ready, so the folder can be listed but not synced; the test therefore
  // asks only whether it is listed.
  server.on("POST", "/v1/sync/folders/f1/channel",
            Reply::json(503, R"({"code":"ENV_NOT_READY","details":{"reason":"attaching"}})"));
  const fs::path project = tmp / "project";
  fs::create_directories(project);
  {
    // The inner scope and the wait for exit make sure the first helper is gone before another
    // opens the same data folder.
    Desktop first(quiet_env(tmp / "home"));
    first.init(tmp / "data", server.base_url());
    first.sign_in("tok", "u1");
    std::string reply = first.call("sync.authorize_folder", "{\"project_id\":\"p1\",\"path\":" + q(project) +
                                                                ",\"origin\":\"settings\"}");
    ASSERT_TRUE(reply.starts_with(R"({"result":{"folder":{"syncFolderId":"f1")")) << reply;
    first.process().close_stdin();
    ASSERT_EQ(first.process().wait(10s), 0);
  }

  Desktop d(quiet_env(tmp / "home"));
  d.init(tmp / "data", server.base_url());
  // Expiry 5 means five milliseconds after the epoch, so this token is lapsed on arrival.
  EXPECT_TRUE(d.call("auth.set", R"({"access_token":"old","expires_at":5,"user_id":"u1"})")
                  .starts_with(R"({"result":{"user_id":"u1")"));
  EXPECT_TRUE(d.call("helper.ping").starts_with(R"({"result":)"));
  // Marks where the log stands before the good sign-in, so that only later requests are searched.
  const std::size_t before = server.requests().size();
  d.sign_in("new", "u1");
  bool listed = testing_support::eventually([&] {
    return d.call("sync.live_status").find(R"("sync_folder_id":"f1")") != std::string::npos;
  }, 15s);
  EXPECT_TRUE(listed) << d.call("sync.live_status");
  bool asked_with_new = false;
  auto seen = server.requests();
  for (std::size_t i = before; i < seen.size(); ++i) {
    // All three must hold for one request: a folder listing sent with "Bearer old" does not count.
    asked_with_new |= seen[i].path() == "/v1/sync/folders" && seen[i].method == "GET" &&
                      seen[i].header("Authorization") == "Bearer new";
  }
  EXPECT_TRUE(asked_with_new);
  d.process().close_stdin();
  EXPECT_EQ(d.process().wait(10s), 0);
}

// The first five cases vary the server under a valid expiry; the last three vary the expiry
// against 404 replies.
INSTANTIATE_TEST_SUITE_P(Servers, SignInE2e,
                         ::testing::Values(Case{"Unauthorized", Server::Unauthorized, Expiry::Far},
                                           Case{"Unavailable", Server::Unavailable, Expiry::Far},
                                           Case{"NotFound", Server::NotFound, Expiry::Far},
                                           Case{"NeverAnswers", Server::Silent, Expiry::Far},
                                           Case{"ConnectionRefused", Server::Refused, Expiry::Far},
                                           Case{"ExpiresAtZero", Server::Lapsed, Expiry::Zero},
                                           Case{"ExpiresAtFive", Server::Lapsed, Expiry::Five},
                                           Case{"ExpiredASecondAgo", Server::Lapsed, Expiry::SecondAgo}),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
