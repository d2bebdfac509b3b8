// The helper's own files through the real binary, against what a read-only command can do in
// the temporary folder: its cwd files and pushed snapshots are read only through descriptors
// the helper holds, its private folder is an empty one inside the sandbox, and nothing of the
// helper's stays in the temporary folder after it exits.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "channel_e2e.h"
#include "desktop_client.h"
#include "eventually.h"
#include "fake_runner.h"
#include "fake_server.h"
#include "json/parse.h"
#include "json/write.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::Reply;

constexpr const char* kKey = "PRIVATE-KEY-TEXT-0123456789";

// Every name in the folder, its own sub-folders' included.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    out.insert(it->path().lexically_relative(dir).string());
  }
  return out;
}

class PrivateFilesE2E : public channel_e2e::ChannelE2E {
 protected:
  PrivateFilesE2E() {
    fs::create_directories(systmp_);
    env_["TMPDIR"] = systmp_.string();
    testing_support::write_file(home_ / ".ssh/id_rsa", kKey);
    server_.on("POST", "/v1/sessions/s1/local-exec:channel",
               Reply::json(200, R"({"channel_url":")" + server_.ws_url("/exec") +
                                    R"(","ticket":"tk-1","exec_policy":{"exec_enabled":true,"exec_scope":"project",)"
                                    R"("sensitive_paths_mode":"deny"}})"));
  }

  void send(const std::string& id, const std::string& command, bool read_only) {
    json::Object args{{"command", command}};
    if (read_only) args.push_back("read_only", true);
    peer_->send_text(R"({"type":"request","request_id":")" + id + R"(","op":"exec","args":)" +
                     json::to_string(json::Value(std::move(args))) + "}");
  }
  // The result frames of requests sent at once, by request id, without their ids and times.
  std::map<std::string, std::string> results(std::size_t n) {
    std::map<std::string, std::string> out;
    while (out.size() < n) {
      auto m = peer_->next(30s);
      if (!m || m->kind != testing_support::FakeWsPeer::Message::Text) break;
      auto parsed = json::parse(m->data);
      if (!parsed || !parsed->find("type") || parsed->find("type")->as_string() != "result") continue;
      json::Object kept;
      for (const auto& [k, v] : parsed->as_object()) {
        if (k != "duration_ms" && k != "request_id") kept.push_back(k, v);
      }
      out[parsed->find("request_id")->as_string()] = json::to_string(json::Value(std::move(kept)));
    }
    return out;
  }
  std::string result(const std::string& id) {
    auto r = results(1);
    return r.count(id) ? r[id] : "none";
  }
  // Ends the helper as the desktop does, and waits for its exit.
  void end_helper() {
    d_->process().close_stdin();
    EXPECT_EQ(d_->process().wait(20s), 0);
  }

  fs::path systmp_ = tmp_.path() / "systmp";
};

// Whatever a command leaves at its cwd file's name (a FIFO nobody writes, a link to /dev/zero,
// to the key or to nothing), in the sandbox or outside it, the answer is that of a command that
// wrote nothing; sixteen FIFOs at once stall neither the session nor the desktop's calls.
TEST_F(PrivateFilesE2E, CwdFilesAreReadThroughTheHelpersDescriptor) {
  open();
  const std::string key = (home_ / ".ssh/id_rsa").string();
  const std::string plain = "exit 0";
  send("plain-ro", plain, true);
  const std::string want_ro = result("plain-ro");
  send("plain", plain, false);
  const std::string want = result("plain");
  ASSERT_NE(want.find(R"("exit_code":0,"stdout":"","stderr":"")"), std::string::npos) << want;
  EXPECT_EQ(want_ro, want);

  for (int i = 0; i < 8; ++i) {
    for (bool read_only : {true, false}) {
      send((read_only ? "fifo-ro-" : "fifo-") + std::to_string(i),
           "rm -f \"$3\" 2>/dev/null; mkfifo \"$3\" 2>/dev/null; exit 0", read_only);
    }
  }
  EXPECT_EQ(d_->call("helper.ping").find(R"("result")"), 1u);
  const auto fifos = results(16);
  EXPECT_EQ(fifos.size(), 16u);
  for (const auto& [id, r] : fifos) EXPECT_EQ(r, want) << id;
  for (const std::string target : {std::string("/dev/zero"), key, key + ".gone"}) {
    for (bool read_only : {true, false}) {
      send("link", "rm -f \"$3\" 2>/dev/null; ln -s " + target + " \"$3\" 2>/dev/null; exit 0", read_only);
      EXPECT_EQ(result("link"), want) << target << " " << read_only;
    }
  }

  // Inside the sandbox the helper's folder holds the command's own cwd file and nothing else,
  // while the temporary folder stays writable: the session's own, kept for its next command.
  send("look", "for d in \"$TMPDIR\"/zv-helper-*; do ls -A \"$d\"; done; echo ok > \"$TMPDIR/mine\"", true);
  const std::string look = result("look");
  EXPECT_NE(look.find(R"("stdout":"zv-exec-cwd-)"), std::string::npos) << look;
  EXPECT_EQ(look.find("\\nzv-"), std::string::npos) << look;
  EXPECT_FALSE(fs::exists(systmp_ / "mine"));
  send("again", "cat \"$TMPDIR/mine\"", true);
  EXPECT_NE(result("again").find(R"("stdout":"ok\n")"), std::string::npos);

  end_helper();
  EXPECT_EQ(names_in(systmp_), std::set<std::string>{});
}

// A live folder's file above 8 MiB is pushed from a copy that has no name. A read-only
// command that, for as long as the push runs, turns every name that appears in the temporary
// folder into a link to the key or into a FIFO, changes nothing: the cloud gets the file's own
// bytes with their digest, no byte of the key, and the next edit reaches the cloud too.
TEST(PrivateFilesSyncE2E, ABigFileIsPushedFromACopyNoOneCanReplace) {
  testing_support::TempDir tmp;
  const fs::path systmp = tmp / "systmp", local = tmp / "project", cloud = tmp / "cloud", key = tmp / "home/.ssh/id_rsa";
  for (const auto& d : {systmp, local, cloud}) fs::create_directories(d);
  testing_support::write_file(key, kKey);
  std::string big(9 << 20, '\0');
  std::mt19937 gen(7);
  for (auto& c : big) c = static_cast<char>('a' + gen() % 26);
  testing_support::write_file(local / "big.bin", big);

  testing_support::FakeServer server;
  testing_support::FakeRunner runner(server, cloud);
  const std::string row = R"({"sync_folder_id":"f1","device_id":"d1","project_id":"p1","status":"active","user_excludes":[]})";
  server.on("GET", "/v1/ws", Reply::json(404, R"({"code":"NOT_FOUND"})"));
  server.on("POST", "/v1/devices", Reply::json(201, R"({"device_id":"d1","client_device_id":"cd-1","name":"Box",)"
                                                    R"("platform":"linux","status":"active","created_at":"t"})"));
  server.on("PATCH", "/v1/sync/folders/f1", Reply::json(200, row));
  server.on("POST", "/v1/sync/folders/f1/channel",
            Reply::json(200, R"({"channel_url":"/ch","ticket":"tk","filter_rules_version":"2"})"));
  server.on("GET", "/v1/sync/settings", Reply::json(200, R"({"effective_mode":"auto"})"));
  server.on("GET", "/v1/sync/folders", Reply::json(200, R"({"folders":[)" + row + "]}"));
  testing_support::RunnerScript script;
  script.live = true;
  script.welcome = R"({"type":"welcome","capabilities":["cursor","delete","move","peek"]})";
  for (int i = 0; i < 4; ++i) runner.script(script);
  runner.start();

  // What a read-only command can reach: the temporary folder, but for the helper's own folder,
  // which the sandbox shows it as an empty one.
  std::atomic<bool> stop{false};
  std::thread hostile([&] {
    for (int round = 0; !stop; ++round) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(systmp, ec)) {
        // The helper's own folder, and the file the thread sanitizer's runtime makes and
        // removes at once as each process starts under it.
        const std::string name = e.path().filename().string();
        if (name.starts_with("zv-helper-") || name.starts_with("tsan.rodata.")) continue;
        if (fs::is_symlink(e.symlink_status()) || e.symlink_status().type() == fs::file_type::fifo) continue;
        std::error_code rec;
        fs::remove(e.path(), rec);
        if (round % 2 == 0) {
          fs::create_symlink(key, e.path(), rec);
        } else {
          ::mkfifo(e.path().c_str(), 0600);
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  });

  {
    testing_support::Desktop d({{"TMPDIR", systmp.string()}});
    d.init(tmp / "data", server.base_url());
    d.sign_in("tok", "u1");
    server.push("POST", "/v1/sync/folders", Reply::json(201, row));
    const std::string reply = d.call("sync.authorize_folder",
                                     R"({"project_id":"p1","path":")" + local.string() + R"(","origin":"settings"})");
    ASSERT_TRUE(reply.starts_with(R"({"result":{"folder":{"syncFolderId":"f1)")) << reply;
    const auto landed = [&](const std::string& want) {
      return eventually([&] { return fs::exists(cloud / "big.bin") && testing_support::read_file(cloud / "big.bin") == want; },
                        30s);
    };
    EXPECT_TRUE(landed(big)) << d.process().stderr_text();
    big.replace(0, 5, "EDIT!");
    testing_support::write_file(local / "big.bin", big);
    EXPECT_TRUE(landed(big)) << d.process().stderr_text();
    d.process().close_stdin();
    EXPECT_EQ(d.process().wait(20s), 0);
  }
  stop = true;
  hostile.join();
  runner.stop();
  for (const auto& conn : runner.data_frames()) {
    for (const auto& frame : conn) EXPECT_EQ(frame.find(kKey), std::string::npos);
  }
  EXPECT_EQ(names_in(systmp), std::set<std::string>{});
}

}  // namespace
