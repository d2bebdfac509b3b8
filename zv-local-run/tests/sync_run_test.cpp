// Whole tier-A runs against the fake cloud runner on loopback: the frames on the wire,
// transfers both ways, conflict copies, refusals of incoming changes and data, the endings and
// reconnects of a run, and cut links while the same file is edited.

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "device_mux/device_mux.h"
#include "editor_save.h"
#include "eventually.h"
#include "fake_runner.h"
#include "fake_server.h"
#include "json/members.h"
#include "json/parse.h"
#include "json/write.h"
#include "log_capture.h"
#include "protocol_frames.h"
#include "recording_clock.h"
#include "rt/runtime.h"
#include "sync_engine/engine.h"
#include "sync_engine/folder_claim.h"
#include "sync_engine/parked.h"
#include "sync_engine/replace.h"
#include "temp_dir.h"
#include "test_remote.h"

namespace sync_engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::frames_with;
using testing_support::eventually;
using testing_support::FakeRunner;
using testing_support::FakeServer;
using testing_support::read_file;
using testing_support::RunnerScript;
using testing_support::sha256_of;
using testing_support::TempDir;
using testing_support::write_file;

// 2025-03-04 09:05 UTC.
constexpr std::int64_t kRunStart = 1'741'079'100'000;

std::vector<std::string> leftover_temps(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename().string().starts_with(".zv-sync-tmp-")) out.push_back(it->path().string());
  }
  return out;
}

std::string change_json(std::string_view id, std::string_view path, std::string_view content, std::string extra = {}) {
  return "{\"type\":\"change\",\"id\":\"" + std::string(id) + "\",\"op\":\"put\",\"path\":\"" + std::string(path) +
         "\",\"kind\":\"file\",\"sha256\":\"" + sha256_of(content) + "\",\"size\":" + std::to_string(content.size()) +
         extra + "}";
}

class SyncRunTest : public ::testing::Test {
 protected:
  SyncRunTest() : rt_(4, 2) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    rt_.start();
    remote_->ticket = testing_support::channel_ticket(server_.base_url() + "/ch");
  }
  ~SyncRunTest() override { runner_.stop(); }

  SyncOptions options(Direction d = Direction::Push) {
    auto o = SyncOptions::make("dev_here", "sf_1", d);
    return o;
  }

  std::shared_ptr<SyncEngine> engine(SyncOptions o) {
    auto e = std::make_shared<SyncEngine>(local_.path(), std::move(o), remote_, clock_);
    e->resolver(std::make_shared<const proxy::Resolver>(
        proxy::Resolver::from_sources([](std::string_view) { return std::optional<std::string>(); }, std::nullopt)));
    return e;
  }

  std::expected<SyncSummary, SyncError> run(SyncBase& base, SyncOptions o) {
    auto e = engine(std::move(o));
    return rt::block_on(e->run(base));
  }
  std::expected<SyncSummary, SyncError> run(SyncBase& base) { return run(base, options()); }

  // Both sides agree on `files` before the run.
  SyncBase agreed(const std::map<std::string, std::string>& files) {
    SyncBase base;
    std::map<std::string, std::string> runner_base;
    for (const auto& [p, c] : files) {
      write_file(local_ / p, c);
      write_file(cloud_ / p, c);
      base[p] = sha256_of(c);
      runner_base[p] = sha256_of(c);
    }
    runner_.set_base(runner_base);
    return base;
  }

  // One run against a started runner whose first frame after the welcome is one byte over the
  // helper's limit. A run that reconnects would wait for its back-off on this clock, which
  // never moves: it is cancelled instead.
  std::expected<SyncSummary, SyncError> run_past_the_limit(SyncOptions o) {
    RunnerScript s;
    s.extra_frames = {R"({"type":"ping","pad":")" + std::string((16u << 20) - 23, 'x') + "\"}"};
    runner_.script(s);
    SyncBase base;
    auto e = engine(std::move(o));
    auto running = rt::spawn_future(e->run(base));
    if (running.wait_for(20s) != std::future_status::ready) e->cancel_token().cancel();
    return running.get();
  }

  rt::Runtime rt_;
  FakeServer server_;
  TempDir local_;
  TempDir cloud_;
  FakeRunner runner_{server_, cloud_.path()};
  std::shared_ptr<testing_support::RecordingClock> clock_ = std::make_shared<testing_support::RecordingClock>(kRunStart);
  std::shared_ptr<testing_support::TestRemote> remote_ = std::make_shared<testing_support::TestRemote>();
};

TEST_F(SyncRunTest, FramesOnTheWire) {
  remote_->ticket->ticket = "a\"b\\c";
  std::map<std::string, std::string> files;
  for (int i = 0; i < 2001; ++i) files[fmt::format("f{:04}.txt", i)] = std::to_string(i);
  SyncBase base = agreed(files);
  RunnerScript s;
  s.extra_frames = {R"({"type":"ping"})", R"({"type":"ping","t":17})"};
  runner_.script(s);
  runner_.start();
  auto r = run(base);
  ASSERT_TRUE(r) << r.error().reason();
  EXPECT_EQ(r->connections, 1u);
  ASSERT_TRUE(eventually([&] { return runner_.close_codes().size() == 1; }));
  auto frames = runner_.frames().at(0);
  EXPECT_EQ(frames.at(0), R"({"ticket":"a\"b\\c"})");
  EXPECT_EQ(frames.at(1), R"({"type":"hello","protocol":"zv-sync/1","device_id":"dev_here","sync_folder_id":"sf_1",)"
                          R"("filter_rules_version":"2","filter_rules_min":2,"filter_rules_max":3})");
  auto pages = frames_with(frames, {"\"type\":\"manifest\""});
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(json::parse(pages[0])->as_object().find("entries")->as_array().size(), 2000u);
  EXPECT_NE(pages[0].find("\"done\":false"), std::string::npos);
  EXPECT_EQ(json::parse(pages[1])->as_object().find("entries")->as_array().size(), 1u);
  EXPECT_NE(pages[1].find("\"done\":true"), std::string::npos);
  EXPECT_EQ(frames_with(frames, {R"({"type":"pong","t":null})"}).size(), 1u);
  EXPECT_EQ(frames_with(frames, {R"({"type":"pong","t":17})"}).size(), 1u);
  EXPECT_EQ(runner_.close_codes(), std::vector<std::uint16_t>{1000});
}

// Each chunk is read into one of two frame buffers, the next while the one before is written,
// and the link masks it in place: each file must still arrive whole, byte for byte, also the
// second one after a short last chunk, in contiguous frames of the chunk size, each its header's
// length, the header {"id","offset"} and the bytes.
TEST_F(SyncRunTest, FilesOfManyChunksArriveWhole) {
  std::string big;
  for (int i = 0; i < 3500; ++i) big.push_back(static_cast<char>(i * 7 + i / 256));
  write_file(local_ / "a.bin", big);
  write_file(local_ / "b.bin", big.substr(0, 2100) + "tail");
  RunnerScript s;
  s.welcome = R"({"type":"welcome","max_chunk_bytes":1000})";
  runner_.script(s);
  runner_.start();
  SyncBase base;
  auto r = run(base);
  ASSERT_TRUE(r) << r.error().reason();
  EXPECT_EQ(r->pushed, 2u);
  EXPECT_EQ(read_file(cloud_ / "a.bin"), big);
  EXPECT_EQ(read_file(cloud_ / "b.bin"), big.substr(0, 2100) + "tail");
  std::map<std::string, std::string> content_of;  // by change id: c1 and c2, in the order they went
  for (const std::string& f : frames_with(runner_.frames().at(0), {R"("type":"change")"})) {
    const auto change = json::parse(f);
    ASSERT_TRUE(change && change->is_object());
    content_of[json::string_or(change->as_object(), "id")] =
        read_file(local_ / json::string_or(change->as_object(), "path"));
  }
  ASSERT_EQ(content_of.size(), 2u);
  // The runner keeps the first 256 bytes of each frame.
  std::vector<std::string> expected;
  for (const auto& [id, content] : content_of) {
    for (std::size_t at = 0; at < content.size(); at += 1000) {
      expected.push_back(testing_support::data_frame(id, at, content.substr(at, 1000)).substr(0, 256));
    }
  }
  EXPECT_EQ(runner_.data_frames().at(0), expected);
}

// The runner waits for every byte of a push it was offered: a file that shrank or went between
// the offer and its read ends the run at once (the helper's clock never moves here, so no
// time-out can end it), with the link closed normally and no frame past the last whole chunk.
TEST_F(SyncRunTest, APushWhoseFileShrankEndsTheRunAtOnce) {
  struct Case {
    const char* name;
    std::optional<std::uintmax_t> left;  // bytes left, or removed
    std::size_t frames;
    const char* message;
  };
  const Case cases[] = {
      {"within a chunk", 2500, 2, "file changed while it was sent"},
      {"at a chunk's end", 2000, 2, "file changed while it was sent"},
      {"emptied", 0, 0, "file changed while it was sent"},
      {"removed", std::nullopt, 0, "not found"},
  };
  runner_.start();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path file = local_ / "a.bin";
    write_file(file, testing_support::patterned(3500));
    RunnerScript s;
    s.welcome = R"({"type":"welcome","max_chunk_bytes":1000})";
    s.at_offer = [file, left = c.left] {
      if (left) {
        fs::resize_file(file, *left);
      } else {
        fs::remove(file);
      }
    };
    runner_.script(s);
    SyncBase base;
    auto e = engine(options());
    auto running = rt::spawn_future(e->run(base));
    if (running.wait_for(20s) != std::future_status::ready) e->cancel_token().cancel();
    auto r = running.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason(), "local_io");
    EXPECT_EQ(r.error().text, c.message);
    ASSERT_TRUE(eventually([&] { return runner_.close_codes().size() == i + 1; }));
    EXPECT_EQ(runner_.close_codes().back(), 1000);
    EXPECT_EQ(runner_.data_frames().at(i).size(), c.frames);
    EXPECT_FALSE(fs::exists(cloud_ / "a.bin"));
  }
}

TEST_F(SyncRunTest, BothChangedGivesACloudCopyAndKeepsBothEdits) {
  SyncBase base = agreed({{"notes.md", "base"}});
  write_file(local_ / "notes.md", "local edit");
  write_file(cloud_ / "notes.md", "cloud edit");
  write_file(local_ / "new.txt", "made here");
  write_file(cloud_ / "empty.txt", "");
  write_file(cloud_ / ".claude/settings.json", "{\"cloud\":true}");
  write_file(local_ / ".claude/settings.json", "{}");
  base[".claude/settings.json"] = sha256_of("{}");
  RunnerScript s;
  s.change_members = R"("origin_device_id":"dev_cloud","mtime_ms":1741079000000)";
  runner_.script(s);
  runner_.start();
  std::vector<ConflictInfo> seen;
  auto e = engine(options());
  e->on_conflict([&](const ConflictInfo& c) { seen.push_back(c); });
  auto r = rt::block_on(e->run(base));
  ASSERT_TRUE(r) << r.error().reason();

  const std::string copy = "notes（云端冲突副本 2025-03-04 09.05）.md";
  EXPECT_EQ(read_file(local_ / "notes.md"), "local edit");
  EXPECT_EQ(read_file(local_ / copy), "cloud edit");
  EXPECT_EQ(read_file(cloud_ / "notes.md"), "local edit");
  EXPECT_EQ(read_file(cloud_ / copy), "cloud edit");
  EXPECT_EQ(read_file(cloud_ / "new.txt"), "made here");
  EXPECT_TRUE(fs::exists(local_ / "empty.txt"));
  // The sensitive file is never replaced in place.
  EXPECT_EQ(read_file(local_ / ".claude/settings.json"), "{}");
  const std::string settings_copy = ".claude/settings（云端冲突副本 2025-03-04 09.05）.json.conflict-cloud-20250304-0905";
  EXPECT_EQ(read_file(local_ / settings_copy), "{\"cloud\":true}");
  EXPECT_EQ(base["notes.md"], sha256_of("local edit"));
  EXPECT_EQ(base[copy], sha256_of("cloud edit"));

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].requires_confirm);
  EXPECT_EQ(seen[0].path, ".claude/settings.json");
  EXPECT_FALSE(seen[1].requires_confirm);
  ASSERT_EQ(r->conflicts.size(), 2u);
  ASSERT_EQ(remote_->conflicts().size(), 2u);
  auto body = json::parse(json::to_string(remote_->conflicts()[1].report_body("sf_1")));
  std::vector<std::string> keys;
  for (const auto& m : body->as_object()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"sync_folder_id", "path", "copy_path", "copy_side", "is_binary", "local", "cloud",
                                            "auto_merged_count"}));
  EXPECT_EQ(body->as_object().find("copy_path")->as_string(), copy);
  EXPECT_EQ(json::to_string(*body->as_object().find("cloud")),
            R"({"modified_by_kind":"device","device_id":"dev_cloud","modified_at":"2025-03-04T09:03:20Z"})");

  // The copy went up first, then the local version replacing the runner's.
  auto frames = runner_.frames().at(0);
  auto puts = frames_with(frames, {"\"type\":\"change\"", "notes"});
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_NE(puts[0].find("\"base_sha256\":\"\""), std::string::npos);
  EXPECT_NE(puts[1].find("\"path\":\"notes.md\""), std::string::npos);
  EXPECT_NE(puts[1].find("\"base_sha256\":\"" + sha256_of("cloud edit") + "\""), std::string::npos);
}

TEST_F(SyncRunTest, IncomingChangesThatAreRefusedOrNeedNoTransfer) {
  SyncBase base = agreed({{"kept.txt", "same"}});
  write_file(local_ / "mine.txt", "mine here");
  fs::create_directories(local_ / "real");
  fs::create_directory_symlink(local_ / "real", local_ / "linked");
  remote_->ticket->user_excludes = {"*.log"};
  RunnerScript s;
  s.send_changes = false;
  s.welcome = R"({"type":"welcome","max_file_bytes":50})";
  s.extra_frames = {
      change_json("x1", ".git/config", "g"),
      change_json("x2", "app.log", "l"),
      R"({"type":"change","id":"x3","op":"put","path":"link","kind":"symlink"})",
      change_json("x4", "mine.txt", "theirs", R"(,"origin_device_id":"dev_here")"),
      change_json("x5", "linked/f.txt", "f"),
      change_json("x6", "big.bin", std::string(51, 'b')),
      R"({"type":"change","id":"x7","op":"delete","path":"mine.txt"})",
      change_json("x8", "zero.txt", ""),
      change_json("x9", "kept.txt", "same"),
  };
  runner_.script(s);
  runner_.start();
  auto r = run(base);
  // The file over the limit and the one below a link are left out: the run ends and names them.
  ASSERT_TRUE(r) << r.error().reason();
  EXPECT_EQ(r->skipped.entries(),
            (std::map<std::string, std::string, std::less<>>{{"big.bin", "too_large"}, {"linked/f.txt", "path_invalid"}}));
  // The runner reads on a thread of its own: its record is whole once it has seen the Close,
  // which follows every answer.
  ASSERT_TRUE(eventually([&] { return runner_.close_codes().size() == 1; }));
  auto frames = runner_.frames().at(0);
  auto answer = [&](const std::string& id) {
    auto got = frames_with(frames, {"\"id\":\"" + id + "\""});
    return got.empty() ? std::string() : got.back();
  };
  EXPECT_EQ(answer("x1"), R"({"type":"reject","id":"x1","code":"filtered"})");
  EXPECT_EQ(answer("x2"), R"({"type":"reject","id":"x2","code":"filtered"})");
  EXPECT_EQ(answer("x3"), R"({"type":"reject","id":"x3","code":"filtered"})");
  EXPECT_EQ(answer("x4"), R"({"type":"ack","id":"x4"})");
  EXPECT_EQ(answer("x5"), R"({"type":"reject","id":"x5","code":"path_invalid"})");
  EXPECT_EQ(answer("x6"), R"({"type":"reject","id":"x6","code":"too_large"})");
  EXPECT_EQ(answer("x7"), R"({"type":"reject","id":"x7","code":"conflict","current_sha256":")" + sha256_of("mine here") + "\"}");
  EXPECT_EQ(answer("x8"), R"({"type":"ack","id":"x8"})");
  EXPECT_EQ(answer("x9"), R"({"type":"ack","id":"x9"})");
  EXPECT_TRUE(frames_with(frames, {"\"type\":\"need\""}).empty());
  EXPECT_EQ(read_file(local_ / "mine.txt"), "mine here");
  EXPECT_FALSE(fs::exists(local_ / "real/f.txt"));
  EXPECT_TRUE(fs::exists(local_ / "zero.txt"));
}

TEST_F(SyncRunTest, ChangeWithoutIdFailsTheRun) {
  RunnerScript s;
  s.send_changes = false;
  s.extra_frames = {R"({"type":"change","op":"put","path":"a","sha256":"","size":0})"};
  runner_.script(s);
  runner_.start();
  SyncBase base;
  auto r = run(base);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SyncError::Kind::Protocol);
  EXPECT_EQ(r.error().text, "change without id");
}

TEST_F(SyncRunTest, BadDataIsRefusedAndLeavesNoTemporaryFile) {
  RunnerScript s;
  s.send_changes = false;
  const std::string upper = [] {
    std::string h = sha256_of("abc");
    for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return h;
  }();
  s.extra_frames = {
      change_json("dup", "dup.txt", "abcdef"),
      change_json("gap", "gap.txt", "abcdef"),
      change_json("over", "over.txt", "abc"),
      R"({"type":"change","id":"upper","op":"put","path":"upper.txt","kind":"file","sha256":")" + upper + R"(","size":3})",
      change_json("tool", "tool.sh", "#!", R"(,"mode":2541)"),
      change_json("bad", "bad.txt", "good"),
  };
  s.data_for = {
      {"dup", {testing_support::data_frame("dup", 0, "abc"), testing_support::data_frame("dup", 0, "abc")}},
      {"gap", {testing_support::data_frame("gap", 3, "def")}},
      {"over", {testing_support::data_frame("over", 0, "abcd")}},
      {"upper", {testing_support::data_frame("upper", 0, "abc")}},
      {"tool", {testing_support::data_frame("tool", 0, "#!")}},
      {"bad", {testing_support::data_frame("bad", 0, "evil")}},
  };
  runner_.script(s);
  runner_.start();
  SyncBase base;
  auto r = run(base);
  ASSERT_TRUE(r) << r.error().reason();
  // The runner records frames on a thread of its own: the last answer may land after the run ended.
  ASSERT_TRUE(testing_support::eventually(
      [&] { return !frames_with(runner_.frames().at(0), {R"({"type":"reject","id":"bad")"}).empty(); }));
  auto frames = runner_.frames().at(0);
  for (const std::string id : {"dup", "gap", "over", "upper", "bad"}) {
    EXPECT_EQ(frames_with(frames, {R"({"type":"reject","id":")" + id + R"(","code":"checksum"})"}).size(), 1u) << id;
  }
  for (const std::string p : {"dup.txt", "gap.txt", "over.txt", "upper.txt", "bad.txt"}) EXPECT_FALSE(fs::exists(local_ / p));
  EXPECT_TRUE(leftover_temps(local_.path()).empty());
  struct ::stat st{};
  ASSERT_EQ(::stat((local_ / "tool.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(SyncRunTest, AChangeThatReplacesAnotherUnderItsIdDropsTheFirstTemporaryFile) {
  RunnerScript s;
  s.send_changes = false;
  s.extra_frames = {change_json("same", "first.txt", "abcdef"), change_json("same", "second.txt", "abc")};
  s.data_for = {{"same", {testing_support::data_frame("same", 0, "abc")}}};
  std::vector<std::size_t> temps_at_need;
  s.at_need = [&] { temps_at_need.push_back(leftover_temps(local_.path()).size()); };
  runner_.script(s);
  runner_.start();
  SyncBase base;
  auto r = run(base);
  ASSERT_TRUE(r) << r.error().reason();
  ASSERT_TRUE(eventually([&] { return runner_.close_codes().size() == 1; }));
  // By the second "need" only the second file's temporary file exists.
  ASSERT_EQ(temps_at_need.size(), 2u);
  EXPECT_LE(temps_at_need[1], 1u);
  EXPECT_EQ(read_file(local_ / "second.txt"), "abc");
  EXPECT_FALSE(fs::exists(local_ / "first.txt"));
  EXPECT_TRUE(leftover_temps(local_.path()).empty());
}

// Received files land in batches; a second version of a path that comes while the first waits
// for its batch is judged against the first one landed, and so replaces it.
TEST_F(SyncRunTest, ASecondVersionOfAPathWaitingToLandReplacesTheFirst) {
  RunnerScript s;
  s.send_changes = false;
  // The content of "held" comes last, so the run cannot end before the second version came.
  s.extra_frames = {change_json("v1", "twice.txt", "one"), change_json("held", "held.txt", "h")};
  s.data_for = {{"v1", {testing_support::data_frame("v1", 0, "one"), change_json("v2", "twice.txt", "two")}},
                {"held", {}},
                {"v2", {testing_support::data_frame("v2", 0, "two"), testing_support::data_frame("held", 0, "h")}}};
  runner_.script(s);
  runner_.start();
  SyncBase base;
  auto r = run(base, options(Direction::Pull));
  ASSERT_TRUE(r) << r.error().reason();
  EXPECT_EQ(read_file(local_ / "twice.txt"), "two");
  EXPECT_EQ(read_file(local_ / "held.txt"), "h");
  EXPECT_EQ(base["twice.txt"], sha256_of("two"));
  EXPECT_TRUE(runner_.rejects().empty());
  EXPECT_TRUE(leftover_temps(local_.path()).empty());
}

TEST_F(SyncRunTest, AFailedSessionDropsHalfReceivedFilesAndClosesNormally) {
  RunnerScript s;
  s.send_changes = false;
  s.extra_frames = {change_json("p", "part.txt", "abcdef")};
  s.data_for = {{"p", {testing_support::data_frame("p", 0, "abc"), R"({"type":"error","code":"oops"})"}}};
  runner_.script(s);
  runner_.start();
  testing_support::LogCapture logs("info");
  SyncBase base;
  auto r = run(base);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason(), "oops");
  EXPECT_EQ(logs.count("file sync failed reason=oops"), 1u);
  EXPECT_TRUE(leftover_temps(local_.path()).empty());
  ASSERT_TRUE(eventually([&] { return runner_.close_codes().size() == 1; }));
  EXPECT_EQ(runner_.close_codes(), std::vector<std::uint16_t>{1000});
}

TEST_F(SyncRunTest, EndingsByCloseCodeAndRunnerError) {
  struct Case {
    RunnerScript script;
    std::string reason;
  };
  auto closing = [](std::uint16_t code) {
    RunnerScript s;
    s.start = RunnerScript::Start::CloseAtOnce;
    s.close_code = code;
    return s;
  };
  auto erroring = [](std::string frame) {
    RunnerScript s;
    s.start = RunnerScript::Start::Error;
    s.error_frame = std::move(frame);
    return s;
  };
  runner_.start();
  const std::vector<Case> cases = {
      {closing(1000), "channel_closed"},
      {closing(4404), "folder_gone"},
      {closing(4409), "computer_not_running"},
      {closing(4410), "project_gone"},
      {erroring(R"({"type":"error","code":"filter_mismatch"})"), "filter_mismatch"},
      {erroring(R"({"type":"error"})"), "unknown"},
      {erroring(R"({"type":"error","code":"project_too_large","total_bytes":9,"limit_bytes":5})"), "project_too_large"},
  };
  for (const auto& c : cases) {
    runner_.script(c.script);
    SyncBase base;
    auto e = engine(options());
    auto r = rt::block_on(e->run(base));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason(), c.reason);
    if (c.reason == "project_too_large") {
      EXPECT_EQ(e->learned_limit(), 5u);
      EXPECT_EQ(r.error().too_large->total_bytes, 9u);
    }
  }
}

TEST_F(SyncRunTest, ReconnectsAtOnceAndAfterBusy) {
  testing_support::LogCapture logs("info");
  RunnerScript at_once;
  at_once.start = RunnerScript::Start::CloseAtOnce;
  at_once.close_code = 1001;
  RunnerScript again = at_once;
  again.close_code = 1013;
  RunnerScript busy;
  busy.start = RunnerScript::Start::Error;
  busy.error_frame = R"({"type":"error","code":"busy"})";
  runner_.script(at_once);
  runner_.script(again);
  runner_.script(busy);
  server_.push("GET", "/ch", testing_support::Reply::json(401, "{}"));
  write_file(local_ / "a.txt", "a");
  runner_.start();
  SyncBase base;
  auto e = engine(options());
  auto running = rt::spawn_future(e->run(base));
  ASSERT_TRUE(clock_->wait_for_sleep(500, 0));  // the back-off after "busy"
  clock_->advance(500ms);
  auto r = running.get();
  ASSERT_TRUE(r) << r.error().reason();
  EXPECT_EQ(r->connections, 5u);
  EXPECT_EQ(r->pushed, 1u);
  EXPECT_EQ(logs.count("file channel closed, reconnecting (full compare) code=4401 reconnects=1 delay_ms=0"), 1u);
  EXPECT_EQ(logs.count("code=1001 reconnects=2 delay_ms=0"), 1u);
  EXPECT_EQ(logs.count("code=1013 reconnects=3 delay_ms=0"), 1u);
  EXPECT_EQ(logs.count("runner busy (another writer holds the project)"), 1u);
  EXPECT_EQ(logs.count("code=1011 reconnects=4 delay_ms=500"), 1u);
  EXPECT_EQ(remote_->opens(), 5);
  EXPECT_EQ(read_file(cloud_ / "a.txt"), "a");
}

TEST_F(SyncRunTest, SilentLinksReconnectUntilExhausted) {
  testing_support::LogCapture logs("info");
  for (int i = 0; i < 6; ++i) {
    RunnerScript s;
    s.start = RunnerScript::Start::Silent;
    runner_.script(s);
  }
  runner_.start();
  SyncBase base;
  auto o = options();
  o.ping_interval = 1s;  // ticks every 250 ms, apart from every back-off delay
  auto e = engine(o);
  auto running = rt::spawn_future(e->run(base));
  const std::vector<std::int64_t> delays = {500, 1000, 2000, 2000, 2000};
  for (int k = 1; k <= 6; ++k) {
    ASSERT_TRUE(eventually([&] { return runner_.connections() == k && runner_.frames().at(k - 1).size() == 2; }));
    ASSERT_TRUE(eventually([&] { return clock_->sleepers() > 0; }));
    const std::size_t from = clock_->asked();
    clock_->advance(60s);
    if (k <= 5) {
      ASSERT_TRUE(clock_->wait_for_sleep(delays[k - 1], from));
      clock_->advance(std::chrono::milliseconds(delays[k - 1]));
    }
  }
  auto r = running.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason(), "reconnect_exhausted");
  EXPECT_EQ(logs.count("file channel idle, reconnecting"), 6u);
  for (int k = 1; k <= 5; ++k) {
    EXPECT_EQ(logs.count(fmt::format("code=1006 reconnects={} delay_ms={}", k, delays[k - 1])), 1u) << k;
  }
}

// The runner's manifest in pages of two entries: nothing is decided before its last page, so
// the files agreed on stay and every new cloud file arrives.
TEST_F(SyncRunTest, ARunnerManifestInPagesIsComparedWhole) {
  std::map<std::string, std::string> kept;
  for (int i = 0; i < 4; ++i) kept[fmt::format("a/k{}.txt", i)] = fmt::format("kept {}", i);
  SyncBase base = agreed(kept);
  std::map<std::string, std::string> fresh;
  for (int i = 0; i < 3; ++i) fresh[fmt::format("b/n{}.txt", i)] = fmt::format("new {}", i);
  for (const auto& [p, c] : fresh) write_file(cloud_ / p, c);
  RunnerScript s;
  s.manifest_page = 2;
  runner_.script(s);
  runner_.start();
  auto r = run(base, options(Direction::Pull));
  ASSERT_TRUE(r) << r.error().reason();
  EXPECT_EQ(r->pulled, 3u);
  EXPECT_EQ(r->deleted, 0u);
  EXPECT_EQ(r->connections, 1u);
  for (const auto& files : {kept, fresh}) {
    for (const auto& [p, c] : files) EXPECT_EQ(read_file(local_ / p), c) << p;
  }
}

// A message past the helper's limit is the runner's fault, and the next connection would bring
// it again: the log names it and the run ends at once instead of reconnecting.
TEST_F(SyncRunTest, AMessageOverTheLimitEndsTheRun) {
  testing_support::LogCapture logs("info");
  runner_.start();
  auto r = run_past_the_limit(options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason(), "protocol");
  EXPECT_EQ(remote_->opens(), 1);
  EXPECT_EQ(logs.count("message over the size limit, connection closed size=16777217 limit=16777216"), 1u);
  EXPECT_EQ(logs.count("file sync failed reason=protocol"), 1u);
  EXPECT_EQ(logs.count("reconnecting"), 0u);
}

TEST_F(SyncRunTest, WebSocketPingsKeepAQuietLinkButMakeNoProgress) {
  testing_support::LogCapture logs("info");
  RunnerScript s;
  s.start = RunnerScript::Start::Silent;
  s.answer_pings = false;
  runner_.script(s);
  runner_.start();
  SyncBase base;
  auto o = options();
  o.phase_timeout = 300s;  // a quiet phase five times as long as the idle time-out
  auto e = engine(o);
  auto running = rt::spawn_future(e->run(base));
  ASSERT_TRUE(eventually([&] { return runner_.connections() == 1 && runner_.frames().at(0).size() == 2; }));
  // Nothing but a WebSocket ping every 10 s, until the welcome's phase runs out.
  for (int i = 0; i < 30; ++i) {
    ASSERT_NE(running.wait_for(0ms), std::future_status::ready) << i;
    const std::size_t pongs = runner_.pongs();
    runner_.control_ping();
    ASSERT_TRUE(eventually([&] { return runner_.pongs() > pongs; })) << i;
    clock_->advance(10s);
  }
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  auto r = running.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason(), "welcome_timeout");
  EXPECT_EQ(runner_.connections(), 1);
  EXPECT_EQ(logs.count("file channel idle, reconnecting"), 0u);
}

TEST_F(SyncRunTest, PhaseTimeouts) {
  runner_.start();
  for (auto start : {RunnerScript::Start::Silent, RunnerScript::Start::WelcomeOnly}) {
    RunnerScript s;
    s.start = start;
    runner_.script(s);
    SyncBase base;
    auto o = options();
    o.idle_timeout = 120s;
    auto e = engine(o);
    const int before = runner_.connections();
    auto running = rt::spawn_future(e->run(base));
    ASSERT_TRUE(eventually([&] { return runner_.connections() == before + 1; }));
    const std::size_t want_frames = start == RunnerScript::Start::Silent ? 2 : 3;
    ASSERT_TRUE(eventually([&] { return runner_.frames().at(before).size() == want_frames; }));
    // The phase clock may start a moment after the frame that the runner saw: move time on until
    // the run gives up, never more than a few times.
    for (int i = 0; i < 50 && running.wait_for(20ms) != std::future_status::ready; ++i) {
      if (clock_->sleepers() > 0) clock_->advance(60s);
    }
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    auto r = running.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason(), start == RunnerScript::Start::Silent ? "welcome_timeout" : "manifest_timeout");
  }
}

TEST_F(SyncRunTest, TooManyRoundsAndBadAuthorization) {
  write_file(local_ / "a.txt", "a");
  for (int i = 0; i < 3; ++i) {
    RunnerScript s;
    s.reject_pushes = true;
    runner_.script(s);
  }
  runner_.start();
  testing_support::LogCapture logs("info");
  SyncBase base;
  auto r = run(base);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason(), "too_many_rounds");
  EXPECT_EQ(logs.count("file sync: peer rejected changes, comparing again"), 2u);
  EXPECT_EQ(runner_.connections(), 3);

  remote_->auth = "Bearer a\nb";
  r = run(base);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason(), "protocol");
  EXPECT_EQ(r.error().text, "bad authorization");
  EXPECT_EQ(logs.count("file sync failed reason=protocol"), 1u);

  remote_->ticket->channel_url = "ftp:/no-host";
  r = run(base);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "bad channel_url");
}

TEST_F(SyncRunTest, ProjectOverTheLimitEndsBeforeAnyLink) {
  testing_support::LogCapture logs("info");
  write_file(local_ / "a.txt", "a");
  {
    std::ofstream big(local_ / "big.bin");
  }
  ASSERT_EQ(::truncate((local_ / "big.bin").c_str(), 2'147'483'648LL), 0);  // with a.txt: one byte too many
  runner_.start();
  SyncBase base;
  auto r = run(base);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason(), "project_too_large");
  EXPECT_EQ(logs.count("project too large, not syncing total=2147483649 limit=2147483648"), 1u);
  EXPECT_EQ(runner_.connections(), 0);
  EXPECT_EQ(server_.connections(), 0u);
}

// The link is cut in the middle of a pull while this computer edits the same file: the next
// connection keeps both versions.
TEST_F(SyncRunTest, CutDuringAPullWhileTheFileIsEditedHere) {
  SyncBase base = agreed({{"doc.txt", "base"}});
  const std::string cloud_text(300'000, 'c');
  write_file(cloud_ / "doc.txt", cloud_text);
  RunnerScript cut;
  cut.cut_pull_after = 65'536;
  cut.at_cut = [&] { write_file(local_ / "doc.txt", "edited here while pulling"); };
  runner_.script(cut);
  runner_.start();
  auto r = run(base);
  ASSERT_TRUE(r) << r.error().reason();
  EXPECT_EQ(r->connections, 2u);
  const std::string copy = "doc（云端冲突副本 2025-03-04 09.05）.txt";
  EXPECT_EQ(read_file(local_ / "doc.txt"), "edited here while pulling");
  EXPECT_EQ(read_file(local_ / copy), cloud_text);
  EXPECT_EQ(read_file(cloud_ / "doc.txt"), "edited here while pulling");
  EXPECT_EQ(read_file(cloud_ / copy), cloud_text);
  EXPECT_TRUE(leftover_temps(local_.path()).empty());
}

// A local edit that lands between the decision and the rename is not overwritten: the pull is
// refused and the next round makes the copy.
TEST_F(SyncRunTest, EditBeforeTheRenameIsNotOverwritten) {
  SyncBase base = agreed({{"doc.txt", "base"}});
  write_file(cloud_ / "doc.txt", "from the cloud");
  RunnerScript s;
  s.send_changes = false;
  s.extra_frames = {change_json("e", "doc.txt", "from the cloud")};
  s.data_for = {{"e", {testing_support::data_frame("e", 0, "from the cloud")}}};
  s.at_need = [&] { write_file(local_ / "doc.txt", "edited here"); };
  runner_.script(s);
  runner_.start();
  auto r = run(base);
  ASSERT_TRUE(r) << r.error().reason();
  EXPECT_EQ(r->connections, 2u);
  EXPECT_EQ(frames_with(runner_.frames().at(0),
                        {R"({"type":"reject","id":"e","code":"conflict","current_sha256":")" + sha256_of("edited here")})
                .size(),
            1u);
  const std::string copy = "doc（云端冲突副本 2025-03-04 09.05）.txt";
  EXPECT_EQ(read_file(local_ / "doc.txt"), "edited here");
  EXPECT_EQ(read_file(local_ / copy), "from the cloud");
  EXPECT_EQ(read_file(cloud_ / "doc.txt"), "edited here");
  EXPECT_TRUE(leftover_temps(local_.path()).empty());
}

// The link is cut in the middle of a push while the cloud copy of the same file is edited:
// both edits survive.
TEST_F(SyncRunTest, CutDuringAPushWhileTheCloudCopyIsEdited) {
  SyncBase base = agreed({{"doc.txt", "base"}});
  const std::string local_text(3'000'000, 'l');
  write_file(local_ / "doc.txt", local_text);
  RunnerScript cut;
  cut.cut_push_after = 1;
  cut.at_cut = [&] { write_file(cloud_ / "doc.txt", "edited in the cloud while pushing"); };
  runner_.script(cut);
  runner_.start();
  // The runner closes with 1001, but a helper still writing the push may meet the cut as an
  // abnormal end (1006) instead, and reconnect after its 500 ms back-off on the test clock.
  auto e = engine(options());
  auto running = rt::spawn_future(e->run(base));
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (std::size_t passed = 0;
       running.wait_for(20ms) != std::future_status::ready && std::chrono::steady_clock::now() < until;) {
    if (clock_->asked_for(500) > passed) {
      clock_->advance(500ms);
      ++passed;
    }
  }
  ASSERT_EQ(running.wait_for(0s), std::future_status::ready);
  auto r = running.get();
  ASSERT_TRUE(r) << r.error().reason();
  const std::string copy = "doc（云端冲突副本 2025-03-04 09.05）.txt";
  EXPECT_EQ(read_file(local_ / "doc.txt"), local_text);
  EXPECT_EQ(read_file(local_ / copy), "edited in the cloud while pushing");
  EXPECT_EQ(read_file(cloud_ / "doc.txt"), local_text);
  EXPECT_EQ(read_file(cloud_ / copy), "edited in the cloud while pushing");
}

}  // namespace
}  // namespace sync_engine

namespace sync_engine {
namespace {

class RunMuxRemote final : public device_mux::DeviceMuxRemote {
 public:
  explicit RunMuxRemote(std::string bulk) : bulk_(std::move(bulk)) {}
  boost::asio::awaitable<std::expected<devices::DeviceChannels, std::string>> channels() override {
    devices::DeviceChannels c;
    c.bulk_url = bulk_;
    co_return c;
  }
  boost::asio::awaitable<std::optional<std::string>> token() override { co_return std::string("tok"); }

 private:
  std::string bulk_;
};

// A device link to the fake server, with the run's channel reached over it.
std::shared_ptr<device_mux::DeviceMux> start_device_link(const std::string& base_url, ChannelTicket& ticket) {
  device_mux::MuxEnv env;
  env.resolver = std::make_shared<const proxy::Resolver>(
      proxy::Resolver::from_sources([](std::string_view) { return std::optional<std::string>(); }, std::nullopt));
  auto options_mux = device_mux::MuxOptions::defaults();
  options_mux.helper_version = "0.1.0+0150";
  auto mux = device_mux::DeviceMux::start(std::make_shared<RunMuxRemote>(base_url + "/gw/b"), options_mux, env);
  ticket.channel_url = base_url + "/gw/sync";
  return mux;
}

TEST_F(SyncRunTest, TheSameRunOverADeviceLinkStream) {
  auto mux = start_device_link(server_.base_url(), *remote_->ticket);
  SyncBase base = agreed({{"notes.md", "base"}});
  write_file(local_ / "notes.md", "local edit");
  write_file(cloud_ / "notes.md", "cloud edit");
  runner_.start_device_link();
  auto o = options();
  o.mux = mux;
  auto r = run(base, o);
  mux->stop();
  ASSERT_TRUE(r) << r.error().reason();
  auto frames = runner_.frames().at(0);
  EXPECT_TRUE(frames.at(0).starts_with(R"({"type":"hello")"));
  EXPECT_TRUE(frames_with(frames, {"\"ticket\""}).empty());
  const std::string copy = "notes（云端冲突副本 2025-03-04 09.05）.md";
  EXPECT_EQ(read_file(local_ / copy), "cloud edit");
  EXPECT_EQ(read_file(cloud_ / "notes.md"), "local edit");
  EXPECT_EQ(read_file(cloud_ / copy), "cloud edit");
}

}  // namespace
}  // namespace sync_engine

namespace sync_engine {
namespace {

TEST_F(SyncRunTest, ALimitLearnedInOneConnectionGuardsTheNext) {
  write_file(local_ / "ten.txt", "0123456789");
  RunnerScript s;
  s.welcome = R"({"type":"welcome","project_max_bytes":5})";
  s.cut_push_after = 1;
  runner_.script(s);
  runner_.start();
  SyncBase base;
  auto e = engine(options());
  auto r = rt::block_on(e->run(base));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason(), "project_too_large");
  EXPECT_EQ(r.error().too_large->limit_bytes, 5u);
  EXPECT_EQ(e->learned_limit(), 5u);
  EXPECT_EQ(runner_.connections(), 1);
}

// A runner that reads slowly holds the loop in one "need" longer than the idle time-out; the
// pings it sent meanwhile count from when they were read, and the push lands on the first
// connection. The ticks (every 500 ms) come faster than the pings (every second), so ticks are
// waiting behind the busy loop before the first ping is.
TEST_F(SyncRunTest, ASlowRunnerKeepsItsLinkThroughALongPush) {
  const std::string big = testing_support::patterned(20 * 1024 * 1024);
  write_file(local_ / "big.bin", big);
  server_.pace_ws_reads(4 * 1024 * 1024);
  RunnerScript s;
  s.text_pings = 1s;
  runner_.script(s);
  runner_.start();
  auto o = options();
  o.idle_timeout = 2s;
  o.phase_timeout = 30s;
  auto e = std::make_shared<SyncEngine>(local_.path(), o, remote_, rt::system_clock());
  e->resolver(std::make_shared<const proxy::Resolver>(
      proxy::Resolver::from_sources([](std::string_view) { return std::optional<std::string>(); }, std::nullopt)));
  testing_support::LogCapture logs("info");
  SyncBase base;
  const auto started = std::chrono::steady_clock::now();
  auto r = rt::block_on(e->run(base));
  ASSERT_TRUE(r) << r.error().reason();
  // The transfer itself outlasted the idle time-out.
  EXPECT_GT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_EQ(r->connections, 1u);
  EXPECT_EQ(logs.count("file channel idle, reconnecting"), 0u);
  EXPECT_EQ(read_file(cloud_ / "big.bin"), big);
}

// Every file of a pull is acknowledged before the helper closes: the runner, which reads its
// messages in order, has seen all the answers by the time it sees the Close.
TEST_F(SyncRunTest, EveryLandedFileIsAcknowledgedBeforeTheClose) {
  std::map<std::string, std::string> cloud;
  for (int i = 0; i < 20; ++i) {
    const std::string p = fmt::format("d{}/f{:02}.txt", i % 3, i);
    cloud[p] = std::string(1000 + i * 7000, static_cast<char>('a' + i));
    write_file(cloud_ / p, cloud[p]);
  }
  runner_.start();
  SyncBase base;
  auto r = run(base, options(Direction::Pull));
  ASSERT_TRUE(r) << r.error().reason();
  EXPECT_EQ(r->pulled, 20u);
  ASSERT_TRUE(eventually([&] { return runner_.close_codes().size() == 1; }));
  EXPECT_EQ(runner_.close_codes(), std::vector<std::uint16_t>{1000});
  EXPECT_EQ(frames_with(runner_.frames().at(0), {"\"type\":\"ack\""}).size(), 20u);
  EXPECT_EQ(runner_.base().size(), 20u);
  for (const auto& [p, c] : cloud) EXPECT_EQ(read_file(local_ / p), c) << p;
}

// Files whose bytes came land and are answered while another file's bytes are still awaited:
// the loop learns that their sync is done without waiting for a tick (this clock never ticks).
TEST_F(SyncRunTest, FilesReceivedLandWhileAnotherIsStillAwaited) {
  write_file(cloud_ / "a.txt", "first");
  write_file(cloud_ / "d/b.txt", "second");
  write_file(cloud_ / "z.txt", "never sent");
  RunnerScript s;
  s.data_for["r3"] = {};  // z.txt's bytes never come
  runner_.script(s);
  runner_.start();
  SyncBase base;
  auto e = engine(options(Direction::Pull));
  auto running = rt::spawn_future(e->run(base));
  ASSERT_TRUE(eventually([&] {
    return runner_.connections() == 1 && frames_with(runner_.frames().at(0), {"\"type\":\"ack\""}).size() == 2;
  })) << "the two files that came were not answered";
  EXPECT_EQ(read_file(local_ / "a.txt"), "first");
  EXPECT_EQ(read_file(local_ / "d/b.txt"), "second");
  EXPECT_FALSE(fs::exists(local_ / "z.txt"));
  e->cancel_token().cancel();
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(running.get());
  EXPECT_TRUE(leftover_temps(local_.path()).empty());
}

TEST_F(SyncRunTest, ACancelDoesNotWaitForTheLinkToOpen) {
  server_.on("GET", "/ch", testing_support::Reply::never());
  SyncBase base;
  auto e = engine(options());
  auto running = rt::spawn_future(e->run(base));
  ASSERT_TRUE(eventually([&] {
    for (const auto& q : server_.requests()) {
      if (q.path() == "/ch") return true;
    }
    return false;
  }));
  e->cancel_token().cancel();
  // Well within the open's own limit of 15 s.
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  auto r = running.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason(), "cancelled");
}

TEST_F(SyncRunTest, CancellingDuringTheBackOff) {
  RunnerScript s;
  s.start = RunnerScript::Start::CloseAtOnce;
  s.close_code = 1011;
  runner_.script(s);
  runner_.start();
  testing_support::LogCapture logs("info");
  SyncBase base;
  auto e = engine(options());
  auto running = rt::spawn_future(e->run(base));
  ASSERT_TRUE(clock_->wait_for_sleep(500));
  e->cancel_token().cancel();
  auto r = running.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason(), "cancelled");
  EXPECT_EQ(logs.count("file sync failed"), 0u);
}


// A runner that stops taking a push larger than the socket buffers, the connection left open:
// the send gives way after the idle time-out and the run reconnects and finishes; a cancel ends
// a send stuck that way at once.
TEST_F(SyncRunTest, ARunnerThatStopsTakingAPushIsReconnectedOrCancelled) {
  const std::string big = testing_support::patterned(24 * 1024 * 1024);
  write_file(local_ / "big.bin", big);
  auto o = options();
  o.idle_timeout = 1s;
  o.phase_timeout = 30s;
  auto make = [&](SyncOptions opts) {
    auto e = std::make_shared<SyncEngine>(local_.path(), std::move(opts), remote_, rt::system_clock());
    e->resolver(std::make_shared<const proxy::Resolver>(
        proxy::Resolver::from_sources([](std::string_view) { return std::optional<std::string>(); }, std::nullopt)));
    return e;
  };
  runner_.start();
  {
    testing_support::LogCapture logs("info");
    RunnerScript stall;
    stall.stall_push_after = 1024 * 1024;
    runner_.script(stall);
    // The push that follows lasts longer than the idle time-out: pings keep its link.
    RunnerScript pinging;
    pinging.text_pings = 200ms;
    runner_.script(pinging);
    SyncBase base;
    auto e = make(o);
    auto running = rt::spawn_future(e->run(base));
    // Reconnected within the idle time-out and 10 s, and pushed.
    ASSERT_EQ(running.wait_for(o.idle_timeout + 10s), std::future_status::ready);
    auto r = running.get();
    ASSERT_TRUE(r) << r.error().reason() << logs.text();
    EXPECT_EQ(r->connections, 2u);
    EXPECT_EQ(logs.count("file channel idle, reconnecting"), 1u);
    EXPECT_TRUE(read_file(cloud_ / "big.bin") == big);
  }
  {
    fs::remove(cloud_ / "big.bin");
    runner_.set_base({});
    o.idle_timeout = 120s;
    auto e = make(o);
    RunnerScript stall;
    stall.stall_push_after = 1024 * 1024;
    stall.at_stall = [e] { e->cancel_token().cancel(); };
    runner_.script(stall);
    SyncBase base;
    auto running = rt::spawn_future(e->run(base));
    ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
    auto r = running.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason(), "cancelled");
  }
}

}  // namespace
}  // namespace sync_engine

namespace sync_engine {
namespace {

// An editor's save between the last check of a file and the exchange that lands the cloud
// version is kept as a local conflict copy, pushed and reported; on a file system without the
// exchange as well.
class SyncSaveRace : public SyncRunTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SyncSaveRace, ASaveJustBeforeTheExchangeIsKeptAsALocalCopy) {
  SyncBase base = agreed({{"f.txt", "agreed"}});
  write_file(cloud_ / "f.txt", "the cloud version");
  ReplaceHooks hooks;
  hooks.no_exchange = GetParam();
  hooks.before = [](int dir, const std::string& name) {
    if (name == "f.txt") {
      EXPECT_TRUE(testing_support::editor_save_at(dir, name, "saved at the last moment"));
    }
  };
  set_replace_hooks(&hooks);
  runner_.start();
  auto r = run(base);
  set_replace_hooks(nullptr);
  ASSERT_TRUE(r) << r.error().reason();
  const std::string copy = "f（本地冲突副本 2025-03-04 09.05）.txt";
  EXPECT_EQ(read_file(local_ / "f.txt"), "the cloud version");
  EXPECT_EQ(read_file(local_ / copy), "saved at the last moment");
  EXPECT_EQ(read_file(cloud_ / copy), "saved at the last moment");
  ASSERT_EQ(r->conflicts.size(), 1u);
  EXPECT_EQ(r->conflicts[0].copy_side, "local");
  EXPECT_EQ(r->conflicts[0].path, "f.txt");
  EXPECT_EQ(r->conflicts[0].copy_path, copy);
  EXPECT_EQ(remote_->conflicts().size(), 1u);
  EXPECT_EQ(base.at("f.txt"), sha256_of("the cloud version"));
  EXPECT_TRUE(leftover_temps(local_.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(FileSystems, SyncSaveRace, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "NoExchange" : "Exchange"); });

// Copies that an earlier run made and never reported: one still to go up is pushed with its
// conflict, one the cloud has already is reported without a push, one that is gone is let go;
// each is reported once and then no longer held.
TEST_F(SyncRunTest, CopiesLeftUnreportedByAnEarlierRunAreReportedOnce) {
  const std::string here = "a（本地冲突副本 2025-03-04 09.05）.txt";
  const std::string up = "b（本地冲突副本 2025-03-04 09.05）.txt";
  SyncBase base = agreed({{"a.txt", "a"}, {"b.txt", "b"}, {up, "kept b"}});
  write_file(local_ / here, "kept a");
  auto book = memory_park_book();
  for (const auto& [path, copy] : {std::pair{"a.txt", here}, {"b.txt", up}, {"c.txt", std::string("c（本地冲突副本 1）.txt")}}) {
    ConflictInfo c;
    c.path = path;
    c.copy_path = copy;
    c.copy_side = "local";
    ASSERT_TRUE(book->hold(c));
  }
  runner_.start();
  auto o = options(Direction::Pull);
  o.parked = book;
  auto r = run(base, o);
  ASSERT_TRUE(r) << r.error().reason();
  EXPECT_EQ(read_file(cloud_ / here), "kept a");
  std::set<std::string> reported;
  for (const ConflictInfo& c : remote_->conflicts()) reported.insert(c.copy_path);
  EXPECT_EQ(reported, (std::set<std::string>{here, up}));
  EXPECT_EQ(remote_->conflicts().size(), 2u);
  EXPECT_TRUE(book->held().empty());
}

// A copy whose report the server turned away stays held: the next run reports it, once, and
// lets it go only then.
TEST_F(SyncRunTest, ACopyWhoseReportWasRefusedIsReportedByTheNextRun) {
  SyncBase base = agreed({{"notes.md", "base"}});
  write_file(local_ / "notes.md", "local edit");
  write_file(cloud_ / "notes.md", "cloud edit");
  runner_.start();
  remote_->report_refusals = {testing_support::open_refusal("503:UNAVAILABLE")};
  auto book = memory_park_book();
  auto o = options();
  o.parked = book;

  auto first = run(base, o);
  ASSERT_TRUE(first) << first.error().reason();
  const std::string copy = "notes（云端冲突副本 2025-03-04 09.05）.md";
  EXPECT_EQ(read_file(local_ / copy), "cloud edit");
  EXPECT_EQ(first->conflicts_unreported, 1u);
  EXPECT_TRUE(remote_->conflicts().empty());
  ASSERT_EQ(book->held().size(), 1u);

  auto second = run(base, o);
  ASSERT_TRUE(second) << second.error().reason();
  ASSERT_EQ(remote_->conflicts().size(), 1u);
  EXPECT_EQ(remote_->conflicts()[0].copy_path, copy);
  EXPECT_EQ(remote_->conflicts()[0].path, "notes.md");
  EXPECT_EQ(second->conflicts_unreported, 0u);
  EXPECT_TRUE(book->held().empty());
}

// While another run holds the folder, a run touches nothing there: what the other has parked
// stays, and the run backs off until it gives up.
TEST_F(SyncRunTest, ARunKeepsOffAFolderAnotherRunHolds) {
  auto claim = FolderClaim::take("sf_1");
  ASSERT_TRUE(claim);
  const std::string park = park_name();
  write_file(local_ / park, "the other run's");
  auto book = memory_park_book();
  ASSERT_TRUE(book->park(Parked{park, "a.txt", sha256_of("cloud"), sha256_of("old"), "replace"}));
  runner_.start();
  auto o = options();
  o.parked = book;
  o.max_reconnects = 0;
  SyncBase base;
  auto r = run(base, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SyncError::Kind::ReconnectExhausted);
  EXPECT_EQ(read_file(local_ / park), "the other run's");
  EXPECT_EQ(book->parked().size(), 1u);
  EXPECT_EQ(runner_.connections(), 0);
}

// Log lines with the thread that wrote them.
std::mutex g_lines_m;
std::vector<std::pair<std::thread::id, std::string>>* g_lines = nullptr;
void record_line(std::string_view line) {
  std::lock_guard lock(g_lines_m);
  if (g_lines) g_lines->emplace_back(std::this_thread::get_id(), std::string(line));
}

// The plan goes over every path of both sides and the base: the event loop's one thread never
// runs it.
TEST(SyncRunLoop, ThePlanRunsOffTheEventLoop) {
  rt::Runtime rt(1, 2);
  rt.start();
  FakeServer server;
  TempDir local;
  TempDir cloud;
  FakeRunner runner{server, cloud.path()};
  runner.start();
  write_file(local / "a.txt", "here");
  write_file(cloud / "b.txt", "there");
  auto remote = std::make_shared<testing_support::TestRemote>(server.base_url() + "/ch");
  SyncEngine engine(local.path(), SyncOptions::make("dev_here", "sf_1", Direction::Push), remote);
  engine.resolver(std::make_shared<const proxy::Resolver>(
      proxy::Resolver::from_sources([](std::string_view) { return std::optional<std::string>(); }, std::nullopt)));
  const std::thread::id loop =
      rt::block_on([]() -> boost::asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
  std::vector<std::pair<std::thread::id, std::string>> lines;
  {
    std::lock_guard lock(g_lines_m);
    g_lines = &lines;
  }
  const logging::Sink old = logging::set_sink(&record_line);
  SyncBase base;
  auto r = rt::block_on(engine.run(base));
  logging::set_sink(old);
  {
    std::lock_guard lock(g_lines_m);
    g_lines = nullptr;
  }
  runner.stop();
  ASSERT_TRUE(r) << r.error().reason();
  EXPECT_EQ(base.at("a.txt"), sha256_of("here"));
  EXPECT_EQ(base.at("b.txt"), sha256_of("there"));
  auto plan = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.second.find("file sync plan") != std::string::npos; });
  ASSERT_NE(plan, lines.end());
  EXPECT_NE(plan->first, loop);
}

// A device-link stream refuses such a message itself (1009): the run ends as on a WebSocket.
TEST_F(SyncRunTest, AMessageOverTheLimitOnADeviceLinkStreamEndsTheRun) {
  auto mux = start_device_link(server_.base_url(), *remote_->ticket);
  testing_support::LogCapture logs("info");
  runner_.start_device_link();
  auto o = options();
  o.mux = mux;
  auto r = run_past_the_limit(o);
  mux->stop();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason(), "protocol");
  EXPECT_EQ(remote_->opens(), 1);
  EXPECT_EQ(logs.count("reconnecting"), 0u);
}

}  // namespace
}  // namespace sync_engine
