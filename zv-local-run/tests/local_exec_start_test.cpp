// Starting sessions here: working folders and need-folder refusals with their cache, project
// extra directories, the start's refusals, reuse and restarts, and the stop of everything.

#include <thread>

#include "devices/devices.h"
#include "exec_channel_support.h"
#include "local_exec/folders/workdir_resolve.h"
#include "local_exec/local_exec.h"
#include "local_exec/session/exec_session.h"
#include "log_capture.h"

namespace exec_channel_test {
namespace {

using local_exec::LocalExecError;
using local_exec::Scope;
using local_exec::SessionInfo;
using testing_support::Reply;
namespace fs = std::filesystem;

std::string err_text(const LocalExecError& e) {
  return e.code + " " + e.message + (e.details ? " " + json::to_string(*e.details) : std::string());
}

SessionInfo project_info(std::string project = "p1", std::optional<std::string> device = "dev-1") {
  SessionInfo i;
  i.project_id = std::move(project);
  i.state = "running";
  i.tool_execution_site = "local_device";
  i.executing_device_id = std::move(device);
  return i;
}

class StartFixture : public ChannelFixture {
 protected:
  StartFixture() {
    fs::create_directories(home_);
    fs::create_directories(work_);
    devices_ = devices::Devices::create(store_, "cd-1", "Box", "linux", "1.2.3");
    local_exec::LocalExecOptions o;
    o.home = home_;
    o.shell = "/bin/sh";
    o.helper_version = "0.1.0+0150";
    o.channel = opt_;
    o.preview_restart = dir_.path() / "previews";
    service_ = local_exec::LocalExec::create(zorvick_, devices_, store_, dir_.path() / "chats", o, false);
  }
  ~StartFixture() override { service_->stop_all_with("shutdown"); }

  void store_device(const std::string& id = "dev-1") {
    ASSERT_TRUE(store_->lock()->put(devices::Devices::key_device("u7"), id));
  }
  std::size_t requests_to(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path() == path;
    return n;
  }
  std::expected<local_exec::SessionStatus, LocalExecError> start(const fs::path& folder, SessionInfo info,
                                                                 Scope scope = Scope::Project,
                                                                 const std::string& id = "s1") {
    return rt::block_on(service_->start_session(folder, std::move(info), id, scope));
  }
  // The runner's end of the next channel: the ticket, then the hello (kept), then a welcome.
  std::shared_ptr<testing_support::FakeWsPeer> connect(std::string* hello = nullptr) {
    auto peer = peer_past_hello(hello);
    if (peer) peer->send_text(R"({"type":"welcome"})");
    return peer;
  }
  bool connected(const std::string& id = "s1") {
    return testing_support::eventually([&] {
      auto a = service_->active(id);
      return a && a->session->state().first == ChannelState::Connected;
    });
  }
  std::vector<std::string> stored_dirs(const std::string& project = "p1") {
    std::vector<std::string> out;
    for (const auto& d : service_->all_extra_dirs(project)) out.push_back(d.path + "|" + d.source_id);
    return out;
  }

  fs::path home_ = dir_.path() / "home";
  fs::path work_ = dir_.path() / "work";
  std::shared_ptr<devices::Devices> devices_;
  std::shared_ptr<local_exec::LocalExec> service_;
};

TEST_F(StartFixture, RefusalsComeBeforeAnythingStarts) {
  struct Case {
    std::function<void(SessionInfo&)> change;
    const char* error;
  };
  const auto refuse = [&](const auto& cases) {
    for (const Case& c : cases) {
      SessionInfo i = project_info();
      c.change(i);
      auto got = start(work_, i);
      ASSERT_FALSE(got) << c.error;
      EXPECT_EQ(err_text(got.error()), c.error);
    }
  };
  const Case before_registration[] = {
      {[](SessionInfo& i) { i.state = "archived"; }, R"(CONFLICT session archived {"reason":"session_archived"})"},
      {[](SessionInfo& i) { i.state = "deleted"; }, R"(CONFLICT session archived {"reason":"session_archived"})"},
      {[](SessionInfo& i) { i.tool_execution_site = "cloud"; },
       R"(CONFLICT session does not execute on a local device {"reason":"not_local_exec"})"},
      {[](SessionInfo& i) { i.tool_execution_site.reset(); },
       R"(CONFLICT session does not execute on a local device {"reason":"not_local_exec"})"},
  };
  refuse(before_registration);
  EXPECT_EQ(requests_to("/v1/devices"), 0u);  // no registration was attempted

  store_device();
  const Case after[] = {
      {[](SessionInfo& i) { i.executing_device_id = "dev-2"; },
       R"(CONFLICT session executes on another device {"reason":"not_exec_device"})"},
      {[](SessionInfo& i) { i.executing_device_id.reset(); },
       R"(CONFLICT session executes on another device {"reason":"not_exec_device"})"},
      {[](SessionInfo& i) { i.state = "Archived", i.executing_device_id = "DEV-1"; },
       R"(CONFLICT session executes on another device {"reason":"not_exec_device"})"},
  };
  refuse(after);
  EXPECT_TRUE(service_->active_ids().empty());
  EXPECT_EQ(requests_to("/v1/sessions/s1/local-exec:channel"), 0u);
}

TEST_F(StartFixture, SameRootsKeepTheChannelAndAChangeRestartsIt) {
  store_device();
  // The hello offers the roots of the policy in force.
  answer_open(R"(,"exec_policy":{"exec_enabled":true,"exec_scope":"project"})");
  auto first = start(work_, project_info());
  ASSERT_TRUE(first) << err_text(first.error());
  std::string hello;
  auto peer = connect(&hello);
  ASSERT_TRUE(connected());
  const std::string canon = fs::canonical(work_).string();
  auto h = json::parse(hello);
  ASSERT_TRUE(h);
  EXPECT_EQ(json::to_string(*h->find("roots")), "[\"" + canon + "\"]");
  EXPECT_EQ(h->find("cwd")->as_string(), canon);
  EXPECT_EQ(h->find("os")->as_string(), "linux");

  // The same folder and scope: answered from the running session, nothing reconnects.
  auto again = start(work_, project_info());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->state, ChannelState::Connected);
  EXPECT_EQ(requests_to("/v1/sessions/s1/local-exec:channel"), 1u);

  // A folder that is gone: refused, and the running channel stays.
  auto gone = start(dir_.path() / "gone", project_info());
  ASSERT_FALSE(gone);
  EXPECT_EQ(err_text(gone.error()), "FOLDER_UNREADABLE folder missing");
  EXPECT_EQ(service_->active("s1")->session->state().first, ChannelState::Connected);

  // A refusal leaves it alone too.
  SessionInfo archived = project_info();
  archived.state = "archived";
  ASSERT_FALSE(start(work_, archived));
  EXPECT_EQ(service_->active("s1")->session->state().first, ChannelState::Connected);

  // Another scope: the old channel stops as "restarting" and a new one opens.
  auto old = service_->active("s1")->session;
  answer_open();
  auto machine = start(work_, project_info(), Scope::Machine);
  ASSERT_TRUE(machine);
  EXPECT_EQ(machine->scope, Scope::Machine);
  EXPECT_EQ(old->state(), std::make_pair(ChannelState::Stopped, std::optional<std::string>("restarting")));
  EXPECT_EQ(next_text(*peer, 2s), "<closed 1000 revoked>");
  auto peer2 = connect(&hello);
  ASSERT_TRUE(connected());
  h = json::parse(hello);
  EXPECT_EQ(json::to_string(*h->find("roots")), "[\"" + fs::canonical(home_).string() + "\",\"/\"]");
  ASSERT_TRUE(peer2);
}

TEST_F(StartFixture, TwoStartsAtOnceThenSignOutLeaveNoChannelOpen) {
  store_device();
  answer_open();
  answer_open();
  testing_support::LogCapture cap("info");
  std::expected<local_exec::SessionStatus, LocalExecError> a, b;
  std::thread t1([&] { a = start(work_, project_info()); });
  std::thread t2([&] { b = start(work_, project_info(), Scope::Machine); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a && b);
  std::vector<std::shared_ptr<testing_support::FakeWsPeer>> peers;
  while (auto p = server_.next_ws(500ms)) peers.push_back(p);
  service_->stop_all_with("signed_out");
  EXPECT_TRUE(service_->active_ids().empty());
  // Both channel tasks end, and every channel that reached the runner is closed.
  EXPECT_TRUE(testing_support::eventually([&] { return cap.count("local exec channel ended") == 2; }))
      << cap.text();
  for (const auto& p : peers) {
    std::string last;
    while ((last = next_text(*p, 2s)).starts_with("{")) {
    }
    EXPECT_TRUE(last.starts_with("<closed ")) << last;
  }
  EXPECT_TRUE(service_->status().empty());
}

TEST_F(StartFixture, ExtraDirectoriesAreCheckedWhenAdded) {
  const fs::path proj = work_;
  fs::create_directories(home_ / ".ssh" / "keys");
  fs::create_directories(proj / "sub");
  fs::create_directories(dir_.path() / "a" / "inner");
  fs::create_directories(dir_.path() / "b");
  fs::create_directory_symlink(dir_.path() / "b", dir_.path() / "link");
  std::ofstream(dir_.path() / "file") << "x";
  const std::string long_note(201, 'n');
  std::string wide;  // 200 characters of two bytes each
  for (int i = 0; i < 200; ++i) wide += "é";
  struct Case {
    fs::path path;
    std::string note;
    const char* error;  // empty: added
  };
  const Case cases[] = {
      {dir_.path() / "missing", long_note, "INVALID_ARGUMENT note too long"},
      {"relative", "", "FOLDER_UNREADABLE folder missing"},
      {dir_.path() / "file", "", "FOLDER_UNREADABLE folder missing"},
      {"/", "", R"(FOLDER_NOT_ALLOWED too broad {"reason":"too_broad"})"},
      {home_, "", R"(FOLDER_NOT_ALLOWED too broad {"reason":"too_broad"})"},
      {home_ / ".ssh" / "keys", "", R"(FOLDER_NOT_ALLOWED sensitive location {"reason":"sensitive"})"},
      {proj / "sub", "", R"(FOLDER_NOT_ALLOWED overlaps project folder {"reason":"overlaps_project"})"},
      {dir_.path() / "a", "  " + std::string(200, 'x') + "\t", ""},
      {dir_.path() / "a" / "inner", "", R"(FOLDER_NOT_ALLOWED overlaps another extra dir {"reason":"overlaps_extra"})"},
      {dir_.path() / "a", "", R"(FOLDER_NOT_ALLOWED overlaps another extra dir {"reason":"overlaps_extra"})"},
      {dir_.path() / "link", wide, ""},
  };
  for (const Case& c : cases) {
    auto got = service_->add_project_extra_dir("p1", c.path, c.note, proj);
    if (*c.error) {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(err_text(got.error()), c.error) << c.path;
    } else {
      ASSERT_TRUE(got) << c.path << " " << err_text(got.error());
      EXPECT_EQ(got->second.size(), 64u);
    }
  }
  auto dirs = service_->all_extra_dirs("p1");
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs[0].note, std::string(200, 'x'));
  EXPECT_EQ(dirs[1].path, fs::canonical(dir_.path() / "b").string());  // the link's target
  EXPECT_EQ(dirs[1].name, "b");
}

TEST_F(StartFixture, ExtraDirectoryListChangesAndConcurrentAdds) {
  for (int i = 0; i < 8; ++i) fs::create_directories(dir_.path() / ("d" + std::to_string(i)));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      EXPECT_TRUE(service_->add_project_extra_dir("p1", dir_.path() / ("d" + std::to_string(i)), "", work_));
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(service_->all_extra_dirs("p1").size(), 8u);  // no change lost another

  const std::string d0 = fs::canonical(dir_.path() / "d0").string();
  const std::string d1 = fs::canonical(dir_.path() / "d1").string();
  ASSERT_TRUE(service_->set_extra_source_id("p1", d0, "src-0"));
  ASSERT_TRUE(service_->set_extra_source_id("p1", "/nowhere", "src-x"));  // rewrites unchanged
  // A source id matches only entries that have it; a path matches whatever the source.
  EXPECT_FALSE(*service_->remove_project_extra_dir("p1", ""));
  EXPECT_EQ(service_->remove_project_extra_dir("p1", "src-0")->value().path, d0);
  EXPECT_EQ(service_->remove_project_extra_dir("p1", d1)->value().path, d1);
  EXPECT_EQ(service_->all_extra_dirs("p1").size(), 6u);
  local_exec::ExtraDir back{d1, "d1", "", ""};
  ASSERT_TRUE(service_->restore_project_extra_dir("p1", back));
  ASSERT_TRUE(service_->restore_project_extra_dir("p1", back));  // already there: unchanged
  EXPECT_EQ(service_->all_extra_dirs("p1").size(), 7u);

  for (const auto& d : service_->all_extra_dirs("p1")) ASSERT_TRUE(service_->remove_project_extra_dir("p1", d.path));
  EXPECT_FALSE(*store_->lock()->get<json::Value>("local_exec.extra_dirs.p1"));  // the key goes with the last
  ASSERT_TRUE(service_->restore_project_extra_dir("p1", back));
  EXPECT_EQ(stored_dirs(), std::vector<std::string>{d1 + "|"});

  ASSERT_TRUE(service_->set_extra_source_id("p1", d1, "src-1"));
  EXPECT_EQ(service_->extra_dir_root("p1", "src-1"), fs::path(d1));
  fs::remove(d1);
  EXPECT_FALSE(service_->extra_dir_root("p1", "src-1"));
  EXPECT_TRUE(service_->project_extra_dirs("p1").empty());
}

TEST_F(StartFixture, ThePolicyAppliedAtConnectKeepsTheExtraDirectories) {
  store_device();
  fs::create_directories(dir_.path() / "kept");
  auto added = service_->add_project_extra_dir("p1", dir_.path() / "kept", "", dir_.path() / "elsewhere");
  ASSERT_TRUE(added);
  ASSERT_TRUE(service_->set_extra_source_id("p1", added->first.path, "s-kept"));
  server_.on("GET", "/v1/projects/p1", Reply::json(200, R"({"sources":[{"kind":"local_folder","source_id":"s-kept"}]})"));
  service_->set_m3(local_exec::M3Hook{"m-1", {}, {}});
  answer_open(R"(,"exec_policy":{"exec_enabled":true,"exec_scope":"project"})");
  ASSERT_TRUE(start(work_, project_info()));
  std::string hello;
  auto peer = connect(&hello);
  auto h = json::parse(hello);
  ASSERT_TRUE(h);
  EXPECT_EQ(json::to_string(*h->find("roots")),
            R"([")" + fs::canonical(work_).string() + R"(",")" + fs::canonical(dir_.path() / "kept").string() + R"("])");
}

TEST_F(StartFixture, AStartPrunesUnlistedDirectoriesAndRechecksTheRest) {
  store_device();
  for (const char* d : {"kept", "other-kind", "unregistered", "gone"}) fs::create_directories(dir_.path() / d);
  fs::create_directories(work_ / "inside");
  const auto add = [&](const fs::path& p, const std::string& source) {
    auto got = service_->add_project_extra_dir("p1", p, "", dir_.path() / "elsewhere");
    ASSERT_TRUE(got) << p;
    if (!source.empty()) {
      ASSERT_TRUE(service_->set_extra_source_id("p1", got->first.path, source));
    }
  };
  add(dir_.path() / "kept", "s-kept");
  add(dir_.path() / "other-kind", "s-other");
  add(dir_.path() / "unregistered", "");
  add(dir_.path() / "gone", "s-gone");
  add(work_ / "inside", "s-inside");
  fs::remove(dir_.path() / "gone");

  // An unreachable server, or an answer that lists no sources: no extra directory, nothing pruned.
  const std::pair<int, const char*> unlisted[] = {
      {503, R"({"code":"UNAVAILABLE"})"}, {200, R"({"id":"p1"})"}, {200, R"({"sources":null})"}, {200, R"({"sources":{}})"}};
  for (const auto& [status, body] : unlisted) {
    server_.push("GET", "/v1/projects/p1", Reply::json(status, body));
    EXPECT_TRUE(rt::block_on(service_->session_extra_dirs(project_info(), work_)).empty()) << body;
    EXPECT_EQ(stored_dirs().size(), 5u) << body;
  }

  testing_support::LogCapture cap("warn");
  server_.on("GET", "/v1/projects/p1",
             Reply::json(200, R"({"sources":[{"kind":"local_folder","source_id":"s-kept"},)"
                              R"({"kind":"git","source_id":"s-other"},{"kind":"local_folder","source_id":"s-gone"},)"
                              R"({"kind":"local_folder","source_id":"s-inside"},{"kind":"local_folder"}]})"));
  answer_open();
  ASSERT_TRUE(start(work_, project_info()));
  std::string hello;
  auto peer = connect(&hello);
  const std::string kept = fs::canonical(dir_.path() / "kept").string();
  auto h = json::parse(hello);
  ASSERT_TRUE(h);
  EXPECT_EQ(json::to_string(*h->find("extra_dirs")),
            R"([{"path":")" + kept + R"(","name":"kept","source_id":"s-kept"}])");
  EXPECT_EQ(service_->active("s1")->roots, (std::vector<std::string>{fs::canonical(work_).string(), kept}));
  // The other kind's entry is pruned; unregistered and vanished ones stay stored.
  EXPECT_EQ(stored_dirs().size(), 4u);
  for (const auto& d : stored_dirs()) EXPECT_EQ(d.find("other-kind"), std::string::npos) << d;
  EXPECT_EQ(cap.count("附加目录复核未通过，本次不授权"), 1u);
  EXPECT_EQ(cap.count("source_id=s-inside reason=overlaps_project"), 1u) << cap.text();

  // A project without stored directories, and a standalone session, never ask the server.
  const std::size_t asked = requests_to("/v1/projects/p1");
  SessionInfo standalone;
  standalone.standalone = true;
  EXPECT_TRUE(rt::block_on(service_->session_extra_dirs(standalone, work_)).empty());
  EXPECT_TRUE(rt::block_on(service_->session_extra_dirs(project_info("p2"), work_)).empty());
  EXPECT_EQ(requests_to("/v1/projects/p1"), asked);
  EXPECT_EQ(requests_to("/v1/projects/p2"), 0u);
}

class WorkdirFixture : public StartFixture {
 protected:
  std::string resolve(SessionInfo info, std::optional<fs::path> chosen = std::nullopt, const std::string& id = "s1") {
    auto got = rt::block_on(service_->resolve_workdir(id, std::move(info), std::move(chosen)));
    return got ? got->string() : err_text(got.error());
  }
  void store_text(const std::string& key, const std::string& value) { ASSERT_TRUE(store_->lock()->put(key, value)); }
  void grant_folder(const fs::path& p) {
    local_exec::Grant g;
    g.session_id = "s1";
    g.workdir = p.string();
    g.granted_at = 1;
    ASSERT_TRUE(store_->lock()->put(grants::key_grant("s1"), g));
  }
  void folders(const std::string& body) { server_.push("GET", "/v1/sync/folders", Reply::json(200, body)); }
  static std::string folder(const std::string& id, const std::string& device) {
    return R"({"sync_folder_id":")" + id + R"(","device_id":")" + device + R"(","project_id":"p1","status":"syncing"})";
  }
  std::string need(const char* reason) {
    return std::string(R"(LOCAL_EXEC_NEED_FOLDER choose a local folder {"project_id":"p1","reason":")") + reason +
           "\"}";
  }
};

TEST_F(WorkdirFixture, ChatFoldersForStandaloneSessions) {
  SessionInfo standalone;
  standalone.standalone = true;
  const std::string made = resolve(standalone, work_, "ab-C_9");
  EXPECT_EQ(made, fs::canonical(dir_.path() / "chats" / "ab-C_9").string());
  EXPECT_EQ(resolve(standalone, std::nullopt, "ab-C_9"), made);  // reused
  EXPECT_EQ(resolve(standalone, std::nullopt, "/. ./.."), "INVALID_ARGUMENT bad session id");
  // The cached front neither stores nor serves a standalone refusal.
  auto first = rt::block_on(service_->workdir_cached("/. ./..", standalone, true));
  ASSERT_FALSE(first);
  EXPECT_EQ(err_text(first.error()), "INVALID_ARGUMENT bad session id");
}

TEST_F(WorkdirFixture, CandidatesInOrderAndTheReasonsOfARefusal) {
  std::ofstream(dir_.path() / "file") << "x";
  EXPECT_EQ(resolve(project_info(), fs::path("work")), "FOLDER_UNREADABLE folder missing");
  EXPECT_EQ(resolve(project_info(), dir_.path() / "file"), "FOLDER_UNREADABLE folder missing");
  fs::create_directory_symlink(work_, dir_.path() / "w-link");
  EXPECT_EQ(resolve(project_info(), dir_.path() / "w-link"), fs::canonical(work_).string());

  // Nothing on record and no folder on the server: "no_record".
  folders(R"({"folders":[]})");
  EXPECT_EQ(resolve(project_info()), need("no_record"));

  // A stored working folder wins over the grant's, and the server is not asked.
  const fs::path granted = dir_.path() / "granted";
  fs::create_directories(granted);
  grant_folder(granted);
  store_text("local_exec.workdir.p1", work_.string());
  const std::size_t asked = server_.requests().size();
  EXPECT_EQ(resolve(project_info()), fs::canonical(work_).string());
  fs::remove(work_);
  EXPECT_EQ(resolve(project_info()), fs::canonical(granted).string());
  EXPECT_EQ(server_.requests().size(), asked);

  // Both gone: the device's copy, then the user's copies in the server's order.
  fs::remove(granted);
  store_device();
  const fs::path copy2 = dir_.path() / "copy2";
  fs::create_directories(copy2);
  store_text(devices::Devices::key_path("u7", "f1"), (dir_.path() / "copy1").string());
  store_text(devices::Devices::key_path("u7", "f2"), copy2.string());
  folders(R"({"folders":[)" + folder("f1", "dev-1") + "]}");
  folders(R"({"folders":[)" + folder("f1", "dev-1") + "," + folder("f2", "dev-9") + "]}");
  EXPECT_EQ(resolve(project_info()), fs::canonical(copy2).string());

  fs::remove(copy2);
  folders(R"({"folders":[]})");
  folders(R"({"folders":[]})");
  EXPECT_EQ(resolve(project_info()), need("folder_missing"));
  // The server failing wins over everything else.
  server_.push("GET", "/v1/sync/folders", Reply::json(500, R"({"code":"INTERNAL"})"));
  folders(R"({"folders":[]})");
  EXPECT_EQ(resolve(project_info()), need("lookup_failed"));
}

TEST_F(WorkdirFixture, ADispatchedSessionStartsInTheLocalCopyNeverTheHint) {
  testing_support::LogCapture cap("debug");
  const fs::path fallback = dir_.path() / "not-made";
  EXPECT_EQ(dispatch_cwd::choose("x1", dir_.path() / "missing", std::string("/srv/cloud"), fallback), fallback);
  EXPECT_EQ(cap.count("dispatch cwd_hint ignored: cwd comes from the local replica of project_id"), 1u);
  EXPECT_EQ(cap.count("hint_len=10"), 1u);
  fs::create_directory_symlink(work_, dir_.path() / "w-link");
  EXPECT_EQ(dispatch_cwd::choose("x1", dir_.path() / "w-link", std::nullopt, fallback), fs::canonical(work_));
  EXPECT_EQ(cap.count("dispatch cwd_hint ignored"), 1u);  // no hint, no line
}

TEST(NeedFolder, WhatIsRemembered) {
  const auto refusal = [](const char* code, std::optional<const char*> details) {
    return LocalExecError{code, "m", details ? std::optional(*json::parse(*details)) : std::nullopt};
  };
  struct Case {
    LocalExecError e;
    bool cached;
  };
  const Case cases[] = {
      {refusal("LOCAL_EXEC_NEED_FOLDER", R"({"project_id":"p","reason":"no_record"})"), true},
      {refusal("LOCAL_EXEC_NEED_FOLDER", R"({"project_id":"p","reason":"folder_missing"})"), true},
      {refusal("LOCAL_EXEC_NEED_FOLDER", R"({"project_id":"p","reason":"lookup_failed"})"), false},
      {refusal("LOCAL_EXEC_NEED_FOLDER", R"({"project_id":"p"})"), true},
      {refusal("LOCAL_EXEC_NEED_FOLDER", std::nullopt), true},
      {refusal("FOLDER_UNREADABLE", std::nullopt), false},
      {refusal("INVALID_ARGUMENT", std::nullopt), false},
  };
  for (const Case& c : cases) EXPECT_EQ(need_folder::cacheable(c.e), c.cached) << err_text(c.e);
}

TEST_F(WorkdirFixture, NeedFolderRefusalsAreServedFor300SecondsUnlessTheFoldersChange) {
  const auto cached = [&](bool use_cache = true, const std::string& id = "s1") {
    auto got = rt::block_on(service_->workdir_cached(id, project_info(), use_cache));
    return got ? got->string() : err_text(got.error());
  };
  server_.on("GET", "/v1/sync/folders", Reply::json(200, R"({"folders":[]})"));
  EXPECT_EQ(cached(), need("no_record"));
  const std::size_t asked = requests_to("/v1/sync/folders");
  clock_->advance(299s);
  EXPECT_EQ(cached(), need("no_record"));
  EXPECT_EQ(cached(true, "s2"), need("no_record"));  // another session has its own entry
  EXPECT_EQ(requests_to("/v1/sync/folders"), asked + 1);
  service_->need_folder_cache().forget_session("s2");
  EXPECT_EQ(cached(true, "s1"), need("no_record"));
  EXPECT_EQ(requests_to("/v1/sync/folders"), asked + 1);

  clock_->advance(1s);  // 300 s: searched again
  EXPECT_EQ(cached(), need("no_record"));
  EXPECT_EQ(requests_to("/v1/sync/folders"), asked + 2);
  devices_->bump_folders_gen();  // a folder was stored on this device
  EXPECT_EQ(cached(), need("no_record"));
  EXPECT_EQ(requests_to("/v1/sync/folders"), asked + 3);
  EXPECT_EQ(cached(false), need("no_record"));  // a fresh search whatever is stored
  EXPECT_EQ(requests_to("/v1/sync/folders"), asked + 4);

  // A failed lookup is never remembered and drops what was.
  server_.push("GET", "/v1/sync/folders", Reply::json(500, R"({"code":"INTERNAL"})"));
  EXPECT_EQ(cached(false), need("lookup_failed"));
  EXPECT_EQ(cached(), need("no_record"));
  EXPECT_EQ(requests_to("/v1/sync/folders"), asked + 6);

  // The begin path hands a failed lookup back untouched.
  auto begun = rt::block_on(service_->begin_session(
      std::unexpected(LocalExecError::make("NOT_FOUND", "session not found")), "s1", true));
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error().code, "NOT_FOUND");
  // Sign-out forgets every entry.
  service_->stop_all_with("signed_out");
  EXPECT_EQ(cached(), need("no_record"));
  EXPECT_EQ(requests_to("/v1/sync/folders"), asked + 7);
}

TEST_F(StartFixture, StatusCancelKickAndRevoke) {
  auto a = std::make_shared<FakeSession>("a");
  auto b = std::make_shared<FakeSession>("b");
  auto stopped = std::make_shared<FakeSession>("c");
  auto dispatch = std::make_shared<FakeSession>("d");
  a->set_state_with(ChannelState::Offline, "network", std::nullopt);
  b->set_state_with(ChannelState::Offline, "idle", std::nullopt);
  stopped->set_state_with(ChannelState::Stopped, "session_gone", std::nullopt);
  const std::string home_root = home_.string() + "/x";
  service_->insert_active("a", local_exec::Active{{home_root}, a, nullptr, {}, Scope::Machine, false});
  service_->insert_active("b", local_exec::Active{{"/w"}, b, nullptr, {}, Scope::Project, false});
  service_->insert_active("c", local_exec::Active{{}, stopped, nullptr, {}, Scope::Project, false});
  service_->insert_active("d", local_exec::Active{{}, dispatch, nullptr, {}, Scope::Project, true});
  auto standby = std::make_shared<FakeSession>("c");
  service_->standbys().insert("c", {"p1", standby, {}, 0});
  auto waiting = std::make_shared<FakeSession>("e");
  service_->standbys().insert("e", {"p1", waiting, {}, 0});

  std::string rows;
  for (const auto& r : service_->status()) rows += json::to_string(r.serialize()) + "\n";
  EXPECT_EQ(rows,
            R"({"session_id":"a","scope":"machine","state":"offline","reason":"network","roots":["~/x"],"running":0,"background":0,"requests":[]})"
            "\n"
            R"({"session_id":"b","scope":"project","state":"offline","reason":"idle","roots":["/w"],"running":0,"background":0,"requests":[]})"
            "\n"
            R"({"session_id":"c","scope":"project","state":"stopped","reason":"session_gone","roots":[],"running":0,"background":0,"requests":[]})"
            "\n"
            R"({"session_id":"e","scope":"project","state":"offline","reason":"needs_folder","roots":[],"running":0,"background":0,"requests":[]})"
            "\n");

  EXPECT_EQ(service_->stop("nobody", std::nullopt, true), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
  service_->stop("b", std::string("r9"), true);
  EXPECT_EQ(b->cancels, std::vector<std::string>{"r9"});
  EXPECT_EQ(b->kills, 1);
  EXPECT_TRUE(service_->active("b"));

  // "token" wakes only channels offline for the network or a sign-out; "user" every offline one.
  const auto kicks = [](FakeSession& s) { return s.kicks().get().second; };
  EXPECT_EQ(service_->kick_all("token"), 1u);
  EXPECT_EQ(kicks(*a), 1u);
  EXPECT_EQ(kicks(*b), 0u);
  EXPECT_EQ(service_->kick_all("user"), 2u);
  EXPECT_EQ(kicks(*b), 1u);
  EXPECT_EQ(log_count("event=kick_all why=user offline=2"), 1u);
  a->set_state_with(ChannelState::Connected, std::nullopt, std::nullopt);
  b->set_state_with(ChannelState::Connecting, std::nullopt, std::nullopt);
  EXPECT_EQ(service_->kick_all("user"), 0u);
  // Connected sessions count for the exec records; a dispatcher's entry only with a recorder.
  dispatch->set_state_with(ChannelState::Connected, std::nullopt, std::nullopt);
  EXPECT_EQ(service_->exec_status(), std::make_pair(std::uint64_t{1}, std::uint64_t{0}));

  // Revoke: stopped, standby closed, grant removed, the disconnect mark set.
  local_exec::Grant g;
  g.session_id = "c";
  g.granted_at = 1;
  ASSERT_TRUE(store_->lock()->put(grants::key_grant("c"), g));
  ASSERT_TRUE(rt::block_on(service_->revoke("c")));
  EXPECT_FALSE(service_->active("c"));
  EXPECT_FALSE(service_->grant("c"));
  EXPECT_TRUE(service_->is_disconnected("c"));
  EXPECT_EQ(service_->standbys().keys(), std::vector<std::string>{"e"});
  ASSERT_TRUE(rt::block_on(service_->revoke("never-granted")));
  EXPECT_TRUE(service_->is_disconnected("never-granted"));

  // Sign-out: every channel stops with the reason, background jobs killed, standbys gone.
  rt::CancelToken files;
  service_->set_files_token(files);
  service_->stop_all_with("signed_out");
  EXPECT_TRUE(files.is_cancelled());
  EXPECT_TRUE(service_->active_ids().empty());
  EXPECT_TRUE(service_->standbys().keys().empty());
  for (const auto& s : {a, b, dispatch}) {
    EXPECT_EQ(s->state(), std::make_pair(ChannelState::Stopped, std::optional<std::string>("signed_out")));
    EXPECT_GE(s->kills, 1);
  }
  EXPECT_TRUE(service_->status().empty());
}

}  // namespace
}  // namespace exec_channel_test
