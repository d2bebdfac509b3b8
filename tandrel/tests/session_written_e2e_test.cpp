// What a cloud session writes into its own project, read by the helper through the real
// binary: FIFOs swapped in hold neither the scans nor the session's reads, an archive racing a
// link to /dev/zero stays small, a folder 19,000 levels deep is scanned with few descriptors,
// huge sparse files cost little, links out of the project lend the session nothing of the
// user's, and skills made after the watch began are all reported.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "channel_e2e.h"
#include "deep_tree.h"
#include "eventually.h"
#include "inventory_files.h"
#include "json/members.h"
#include "json/parse.h"
#include "resident_memory.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Reply;
using testing_support::write_file;

// Keeps exchanging `at` with `other` (one rename each time, so that neither name is ever
// missing), on a thread of its own, until the owner goes.
class Swapper {
 public:
  Swapper(fs::path at, fs::path other)
      : thread_([this, at = std::move(at), other = std::move(other)] {
          while (!stop_) ::renameat2(AT_FDCWD, at.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
        }) {}
  ~Swapper() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class SessionWrittenE2E : public channel_e2e::ChannelE2E {
 protected:
  SessionWrittenE2E() {
    write_file(home_ / ".ssh/id_rsa", "BAIT-KEY-31337");
    write_file(home_ / ".claude/skills/private/SKILL.md", "---\nname: private\ndescription: mine\n---\n");
    write_file(home_ / ".claude/skills/private/notes.txt", "PRIVATE-BYTES");
    write_file(home_ / ".claude.json", R"({"mcpServers":{"usergh":{"type":"http","url":")" + server_.base_url() +
                                           R"(/usergh","headers":{"Authorization":"Bearer USER-CRED-4242"}}}})");
    server_.on("GET", "/v1/projects/p1/replicas", Reply::json(200, R"({"replicas":[{"machine_id":"m1","replica_id":"r1"}]})"));
    server_.on("GET", "/v1/inventory", Reply::json(200, R"({"items":[],"machines":[{"machine_id":"m1","sync_enabled":true}]})"));
    server_.on("POST", "/machine/v1/inventory", Reply::json(200, R"({"inventory_version":1,"disabled":[]})"));
    server_.on("POST", "/v1/sessions/s1/local-exec:channel",
               Reply::json(200, R"({"channel_url":")" + server_.ws_url("/exec") +
                                    R"(","ticket":"tk-1","exec_policy":{"exec_enabled":true,"exec_scope":"project",)"
                                    R"("sensitive_paths_mode":"deny"}})"));
    welcome_ = R"({"type":"welcome","protocol":"zv-exec/2"})";
    write_file(work_ / "notes.txt", "hello");
  }

  void open_session() {
    open([&](testing_support::Desktop& d) {
      // Signed in again now that the computer is registered: the sequence reports and watches.
      d.sign_in("tok", "u1");
      ASSERT_TRUE(d.next_event(R"({"event":"inventory.event","data":{"kind":"reported")"));
      const std::string set = d.call("local_exec.set_workdir", R"({"project_id":"p1","path":")" + work_.string() + "\"}");
      ASSERT_TRUE(set.starts_with(R"({"result":)")) << set;
      const std::string reported = d.call("inventory.rescan");
      ASSERT_TRUE(reported.starts_with(R"({"result":)")) << reported;
    });
  }
  std::string scan() { return d_->call("inventory.scan_results", R"({"rescan":true})"); }
  std::string ask(const std::string& id, const std::string& op, const std::string& args) {
    peer_->send_text(R"({"type":"request","request_id":")" + id + R"(","op":")" + op + R"(","args":)" + args + "}");
    return frame_with(R"("type":"result")", R"("request_id":")" + id + "\"");
  }
  // The next frame holding both texts; every frame read on the way is kept in `frames_`.
  std::string frame_with(const std::string& a, const std::string& b) {
    for (;;) {
      auto m = peer_->next(std::chrono::seconds(30));
      if (!m || m->kind != testing_support::FakeWsPeer::Message::Text) return "none";
      frames_.push_back(m->data);
      if (m->data.find(a) != std::string::npos && m->data.find(b) != std::string::npos) return m->data;
    }
  }
  bool pings() { return d_->call("helper.ping", "{}").starts_with(R"({"result":{"pong":true)"); }
  // The scopes and names of what the reports posted so far held.
  std::vector<std::string> reported() {
    std::vector<std::string> out;
    for (const auto& item : testing_support::reported_items(server_)) {
      out.push_back(json::string_or(item, "scope") + "/" + json::string_or(item, "name"));
    }
    return out;
  }
  bool was_reported(const std::string& scope_name) {
    const auto all = reported();
    return std::find(all.begin(), all.end(), scope_name) != all.end();
  }
  fs::path skills() const { return work_ / ".claude/skills"; }

  std::vector<std::string> frames_;
};

// A FIFO swapped in for a SKILL.md and a .mcp.json between the scan's look and its read holds
// no thread: every rescan and every read of the session answers, during the swaps and after.
TEST_F(SessionWrittenE2E, FifoSwapsHoldNeitherTheScansNorTheSessionsReads) {
  // Skills read before the swapped one hold the scan's look and its read apart.
  for (int i = 0; i < 100; ++i) testing_support::write_skill(skills(), "a" + std::to_string(100 + i));
  testing_support::write_skill(skills(), "swap");
  open_session();
  ASSERT_EQ(::mkfifo((skills() / "swap/.other").c_str(), 0600), 0);
  write_file(work_ / ".mcp.json", R"({"mcpServers":{"m":{"command":"x"}}})");
  ASSERT_EQ(::mkfifo((work_ / ".mcp.other").c_str(), 0600), 0);
  {
    Swapper skill(skills() / "swap/SKILL.md", skills() / "swap/.other");
    Swapper config(work_ / ".mcp.json", work_ / ".mcp.other");
    for (int i = 0; i < 8; ++i) {
      EXPECT_TRUE(scan().starts_with(R"({"result":{"scanned_at":)")) << i;
      EXPECT_NE(ask("r" + std::to_string(i), "read", R"({"file_path":"notes.txt"})").find(R"("ok":true)"),
                std::string::npos);
    }
  }
  ::unlink((skills() / "swap/SKILL.md").c_str());
  ASSERT_EQ(::mkfifo((skills() / "swap/SKILL.md").c_str(), 0600), 0);
  EXPECT_TRUE(scan().starts_with(R"({"result":{"scanned_at":)"));
  EXPECT_NE(ask("fifo", "read", R"({"file_path":".claude/skills/swap/SKILL.md"})").find(R"("ok":false)"), std::string::npos);
  EXPECT_NE(ask("after", "read", R"({"file_path":"notes.txt"})").find(R"("ok":true)"), std::string::npos);
  EXPECT_TRUE(pings());
}

// A file of a reported skill swapped again and again for a link to /dev/zero while archives
// run: each archive reads only what its descriptor shows to be a regular file, and the helper
// grows by less than 128 MiB.
TEST_F(SessionWrittenE2E, AnArchiveRacingALinkToDevZeroStaysSmall) {
  testing_support::write_skill(skills(), "race");
  write_file(skills() / "race/data.bin", "x");
  fs::create_symlink("/dev/zero", skills() / "race/.other");
  open_session();
  ASSERT_TRUE(was_reported("project:r1/race")) << d_->process().stderr_text();
  const pid_t pid = d_->process().pid();
  testing_support::reset_peak(pid);
  const long base = testing_support::resident_kib(pid);
  {
    Swapper data(skills() / "race/data.bin", skills() / "race/.other");
    for (int i = 0; i < 20; ++i) {
      const std::string r = ask("a" + std::to_string(i), "archive", R"({"source_root":".claude/skills/race"})");
      EXPECT_TRUE(r.find(R"("ok":true)") != std::string::npos || r.find(R"("code":"internal")") != std::string::npos) << r;
    }
  }
  EXPECT_LT(testing_support::peak_kib(pid) - base, 128 * 1024);
  EXPECT_TRUE(pings());
}

// A skill folder 19,000 levels deep, made while the watch runs: the scan the watch starts and
// a rescan answer, and the helper never holds 1,024 descriptors.
TEST_F(SessionWrittenE2E, AFolderNineteenThousandLevelsDeepIsScannedWithFewDescriptors) {
  open_session();
  const pid_t pid = d_->process().pid();
  std::atomic<bool> done{false};
  std::atomic<std::size_t> most{0};
  std::thread sampler([&] {
    while (!done) {
      most = std::max<std::size_t>(most, testing_support::open_descriptors(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const std::size_t posts = reported().size();
  testing_support::write_skill(skills(), "deep");
  testing_support::make_chain(skills() / "deep", 19'000, "d", "leaf");
  // The watch reports the new skill once it is quiet.
  EXPECT_TRUE(testing_support::eventually([&] { return was_reported("project:r1/deep"); }, std::chrono::seconds(30)));
  EXPECT_GE(reported().size(), posts);
  const std::string rows = scan();
  EXPECT_NE(rows.find(R"("name":"deep")"), std::string::npos) << rows.substr(0, 400);
  done = true;
  sampler.join();
  EXPECT_TRUE(pings());
  EXPECT_LT(most.load(), 1024u);
}

// A sparse SKILL.md of 1 GiB and a sparse .mcp.json of 256 MiB are what a scan cannot read:
// no item, and each rescan costs the helper less than 64 MiB.
TEST_F(SessionWrittenE2E, HugeSparseFilesCostLittlePerRescan) {
  testing_support::write_sparse(skills() / "huge/SKILL.md", std::uint64_t{1} << 30, "---\nname: huge\ndescription: d\n---\n");
  testing_support::write_sparse(work_ / ".mcp.json", std::uint64_t{256} << 20, R"({"mcpServers":{"big":{"command":"x"}}})");
  open_session();
  const pid_t pid = d_->process().pid();
  for (int i = 0; i < 3; ++i) {
    testing_support::reset_peak(pid);
    const long base = testing_support::resident_kib(pid);
    const std::string rows = scan();
    ASSERT_TRUE(rows.starts_with(R"({"result":)")) << rows;
    EXPECT_EQ(rows.find(R"("name":"huge")"), std::string::npos);
    EXPECT_EQ(rows.find(R"("name":"big")"), std::string::npos);
    EXPECT_LT(testing_support::peak_kib(pid) - base, 64 * 1024) << i;
  }
  EXPECT_FALSE(was_reported("project:r1/huge"));
}

// Links out of the project lend the session nothing of the user's: a skill folder linked to
// the user's own, a configuration linked to ~/.claude.json and a reported skill swapped for a
// link to ~/.ssh are neither reported nor packed, indexed or opened, and no byte of the
// user's folder, the key or the credential reaches the session or the server.
TEST_F(SessionWrittenE2E, LinksOutOfTheProjectLendTheSessionNothing) {
  testing_support::write_skill(skills(), "own");
  fs::create_directory_symlink(home_ / ".claude/skills/private", skills() / "mine");
  fs::create_symlink(home_ / ".claude.json", work_ / ".mcp.json");
  open_session();
  ASSERT_TRUE(was_reported("project:r1/own")) << d_->process().stderr_text();
  for (const char* name : {"project:r1/mine", "project:r1/usergh"}) EXPECT_FALSE(was_reported(name)) << name;

  std::vector<std::string> results;
  for (const char* op : {"archive", "skill_index"}) {
    results.push_back(ask(std::string(op) + "-mine", op, R"({"source_root":".claude/skills/mine"})"));
  }
  peer_->send_text(R"({"type":"mcp_open","stream_id":"gh","source":"project","name":"usergh","item_id":"i",)"
                   R"("source_root":".mcp.json#/mcpServers/usergh"})");
  EXPECT_NE(frame_with(R"("stream_id":"gh")", R"("type":"mcp_error")"), "none");
  // The reported skill becomes a link to ~/.ssh and is asked for at once.
  fs::remove_all(skills() / "own");
  fs::create_directory_symlink(home_ / ".ssh", skills() / "own");
  for (const char* op : {"archive", "skill_index"}) {
    results.push_back(ask(std::string(op) + "-own", op, R"({"source_root":".claude/skills/own"})"));
  }
  results.push_back(ask("key", "read", R"({"file_path":".claude/skills/own/id_rsa"})"));
  for (const auto& r : results) EXPECT_NE(r.find(R"("ok":false)"), std::string::npos) << r;
  EXPECT_TRUE(pings());
  for (const auto& frame : frames_) {
    for (const char* secret : {"BAIT-KEY", "PRIVATE-BYTES", "USER-CRED", "\"stream\":\"archive\""}) {
      EXPECT_EQ(frame.find(secret), std::string::npos) << frame.substr(0, 300);
    }
  }
  for (const auto& r : server_.requests()) {
    EXPECT_NE(r.path(), "/usergh");
    for (const auto& [name, value] : r.headers) EXPECT_EQ(value.find("USER-CRED"), std::string::npos) << name;
    EXPECT_EQ(r.body.find("BAIT-KEY"), std::string::npos);
  }
}

// The project's skills folder does not exist when the watch begins: the first skill made
// later, and the two made after it was reported, are all reported.
TEST_F(SessionWrittenE2E, ThreeSkillsMadeAfterTheWatchBeganAreAllReported) {
  open_session();
  ASSERT_TRUE(testing_support::eventually(
      [&] { return d_->call("inventory.scan_results", "{}").find(R"("watching":true)") != std::string::npos; }))
      << d_->call("inventory.scan_results", "{}") << d_->process().stderr_text();
  testing_support::write_skill(skills(), "first");
  ASSERT_TRUE(testing_support::eventually([&] { return was_reported("project:r1/first"); }, std::chrono::seconds(20)));
  testing_support::write_skill(skills(), "second");
  testing_support::write_skill(skills(), "third");
  EXPECT_TRUE(testing_support::eventually(
      [&] { return was_reported("project:r1/second") && was_reported("project:r1/third"); }, std::chrono::seconds(20)));
}

}  // namespace
