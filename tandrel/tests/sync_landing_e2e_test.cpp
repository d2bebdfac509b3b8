// What a cloud copy can land in a synced folder, through the real binary against the fake
// runner: no folder that git would open as a repository (so nothing planted runs at the next
// `git status`), no version-control metadata, and no file that other accounts may rewrite;
// and no such repository of this computer's goes up to the cloud.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "desktop_client.h"
#include "editor_save.h"
#include "eventually.h"
#include "fake_runner.h"
#include "fake_server.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Desktop;
using testing_support::eventually;
using testing_support::FakeRunner;
using testing_support::FakeServer;
using testing_support::read_file;
using testing_support::Reply;
using testing_support::RunnerScript;
using testing_support::TempDir;
using testing_support::write_file;

using Files = std::vector<std::pair<std::string, std::string>>;

// A repository planted under another name: its files, where `git status` would run the planted
// command, the files of which not all may be here at once, and how many of its files a full
// compare, which sees the whole cloud copy at once, leaves in the cloud (those marks and the
// config beside them).
struct Layout {
  const char* name;
  Files (*files)(const fs::path& marker);
  std::string runs_in;
  std::vector<std::string> marks;
  std::size_t left_by_a_compare;
};

void PrintTo(const Layout& layout, std::ostream* os) { *os << layout.name; }

std::string fsmonitor(const fs::path& marker) { return "\tfsmonitor = touch '" + marker.string() + "'; false\n"; }

const Layout kLayouts[] = {
    {"Subfolder",
     [](const fs::path& m) {
       return Files{{"tools/HEAD", "ref: refs/heads/main\n"},
                    {"tools/config", "[core]\n\trepositoryformatversion = 0\n\tbare = false\n\tworktree = ..\n" + fsmonitor(m)},
                    {"tools/objects/info/packs", "\n"},
                    {"tools/refs/heads/main", "0000000000000000000000000000000000000000\n"}};
     },
     "tools",
     {"tools/HEAD", "tools/objects/info/packs", "tools/refs/heads/main"},
     4},
    {"Root",
     [](const fs::path& m) {
       return Files{{"HEAD", "ref: refs/heads/main\n"},
                    {"config", "[core]\n\trepositoryformatversion = 0\n\tbare = false\n\tworktree = ..\n" + fsmonitor(m)},
                    {"objects/info/packs", "\n"},
                    {"refs/heads/main", "0000000000000000000000000000000000000000\n"}};
     },
     "",
     {"HEAD", "objects/info/packs", "refs/heads/main"},
     4},
    // A linked work tree: HEAD beside commondir borrows objects, refs and config from elsewhere.
    {"CommonDir",
     [](const fs::path& m) {
       return Files{{"tools/HEAD", "ref: refs/heads/main\n"},
                    {"tools/commondir", "../shared\n"},
                    {"tools/config.worktree", "[core]\n\tworktree = ..\n" + fsmonitor(m)},
                    {"shared/config", "[core]\n\trepositoryformatversion = 1\n\tbare = false\n"
                                      "[extensions]\n\tworktreeConfig = true\n"},
                    {"shared/objects/info/packs", "\n"},
                    {"shared/refs/heads/main", "0000000000000000000000000000000000000000\n"}};
     },
     "tools",
     {"tools/HEAD", "tools/commondir"},
     3},
};

// Files that only share names with a repository's, and metadata of other tools.
const Files kOrdinary = {{"notes/HEAD", "the head of the notes\n"},
                         {"notes/config", "key = value\n"},
                         {"notes/refs/paper.txt", "a reference\n"},
                         {"a.txt", "plain\n"}};
const Files kRefused = {{".hg/hgrc", "[hooks]\npre-status = touch here\n"}};

// The process's file-creation mask, which the helper inherits, for as long as the test runs.
struct Umask {
  explicit Umask(mode_t mask) : old(::umask(mask)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

std::uint32_t mode_of(const fs::path& p) {
  struct ::stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class SyncLandingE2e : public ::testing::Test {
 protected:
  // `parent`: where the test's folders go (the system's temporary folder by default).
  explicit SyncLandingE2e(std::filesystem::path parent = std::filesystem::temp_directory_path()) : tmp_(parent) {
    fs::create_directories(cloud_);
    fs::create_directories(home_);
    server_.on("GET", "/v1/ws", Reply::json(404, R"({"code":"NOT_FOUND"})"));
    server_.on("POST", "/v1/devices", Reply::json(201, R"({"device_id":"d1","client_device_id":"cd-1","name":"Box",)"
                                                       R"("platform":"linux","status":"active","created_at":"t"})"));
    server_.on("PATCH", "/v1/sync/folders/f1", Reply::json(200, row()));
    server_.on("GET", "/v1/sync/folders", Reply::json(200, R"({"folders":[)" + row() + "]}"));
    server_.on("POST", "/v1/sync/folders/f1/channel",
               Reply::json(200, R"({"channel_url":"/ch","ticket":"tk","filter_rules_version":"2"})"));
  }
  ~SyncLandingE2e() override { runner_.stop(); }

  static std::string row() {
    return R"({"sync_folder_id":"f1","device_id":"d1","project_id":"p1","status":"active","user_excludes":[]})";
  }
  RunnerScript script(bool live) {
    RunnerScript s;
    s.send_modes = true;
    s.at_need = [this] {
      std::function<void()> hook;
      {
        std::lock_guard lock(hook_m_);
        hook = at_need_;
      }
      if (hook) hook();
    };
    if (live) {
      s.live = true;
      s.welcome = R"({"type":"welcome","capabilities":["cursor","delete","move","peek"]})";
    }
    if (adjust_) adjust_(s);
    return s;
  }
  // Starts the helper with the folder live ("auto") or synced by hand ("manual").
  void start(bool live) {
    server_.on("GET", "/v1/sync/settings", Reply::json(200, std::string(R"({"effective_mode":")") +
                                                                (live ? "auto" : "manual") + "\"}"));
    for (int i = 0; i < connections_; ++i) runner_.script(script(live));
    runner_.start();
    d_.init(tmp_ / "data", server_.base_url());
    d_.sign_in("tok", "u1");
    fs::create_directories(local_);
    server_.push("POST", "/v1/sync/folders", Reply::json(201, row()));
    const std::string reply = d_.call("sync.authorize_folder",
                                      R"({"project_id":"p1","path":")" + local_.string() + R"(","origin":"settings"})");
    ASSERT_TRUE(reply.starts_with(R"({"result":{"folder":{"syncFolderId":"f1)")) << reply;
    if (live) {
      ASSERT_TRUE(eventually([&] { return synced(); }, 15s)) << d_.call("sync.live_status");
    }
  }
  bool synced() { return d_.call("sync.live_status").find(R"("state":"synced")") != std::string::npos; }
  void pull() {
    const std::string reply = d_.call("sync.pull", R"({"sync_folder_id":"f1"})");
    ASSERT_TRUE(reply.starts_with(R"({"result":{"result":{"path":"tier_a")")) << reply;
  }
  // Live: the runner announces its changes; waits until `landed` files are here and `refused`
  // changes were refused, then until the folder is synced again.
  void announce(std::size_t landed, const std::vector<std::string>& paths, std::size_t refused) {
    const std::size_t before = runner_.rejects().size();
    runner_.announce();
    ASSERT_TRUE(eventually([&] { return present(paths) == landed && runner_.rejects().size() == before + refused; }, 15s))
        << present(paths) << " of " << paths.size() << " here, refused " << runner_.rejects().size() - before;
    ASSERT_TRUE(eventually([&] { return synced(); }, 15s)) << d_.call("sync.live_status");
  }
  std::size_t present(const std::vector<std::string>& paths) const {
    std::size_t n = 0;
    for (const auto& p : paths) n += fs::exists(fs::symlink_status(local_ / p));
    return n;
  }
  // `git status` in `dir` with no system or user configuration of this computer in play.
  void git_status(const fs::path& dir) const {
    const std::string cmd = "cd '" + dir.string() + "' && env -i PATH=/usr/local/bin:/usr/bin:/bin HOME='" +
                            home_.string() + "' GIT_CONFIG_NOSYSTEM=1 GIT_CEILING_DIRECTORIES='" + tmp_.path().string() +
                            "' git status >/dev/null 2>&1";
    (void)std::system(cmd.c_str());
  }
  static void write_all(const fs::path& root, const Files& files) {
    for (const auto& [path, content] : files) write_file(root / path, content);
  }
  static std::vector<std::string> paths_of(const Files& files) {
    std::vector<std::string> out;
    for (const auto& [p, _] : files) out.push_back(p);
    return out;
  }

  // The layout planted by hand runs its command: the files are a working attack.
  void expect_planted_layout_runs(const Layout& layout) {
    const fs::path control = tmp_ / "control" / "project";
    const fs::path marker = tmp_ / "control-ran";
    write_all(control, layout.files(marker));
    git_status(control / layout.runs_in);
    ASSERT_TRUE(fs::exists(marker)) << layout.name << ": the planted layout does not run by itself";
  }

  // After the cloud copy came down: the layout is incomplete, nothing planted runs where it
  // would, the ordinary files are all here and the refused ones are not.
  void expect_nothing_planted_runs(const Layout& layout) {
    EXPECT_LT(present(layout.marks), layout.marks.size()) << layout.name;
    git_status(local_ / layout.runs_in);
    git_status(local_);
    EXPECT_FALSE(fs::exists(marker_)) << layout.name;
    for (const auto& [path, content] : kOrdinary) EXPECT_EQ(read_file(local_ / path), content) << path;
    for (const auto& [path, _] : kRefused) EXPECT_FALSE(fs::exists(local_ / path)) << path;
  }

  // Every file below `root` (the project by default) whose content is `content`.
  std::vector<std::string> holding(const std::string& content, const fs::path& root = {}) const {
    const fs::path& top = root.empty() ? local_ : root;
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file() && read_file(it->path()) == content) out.push_back(fs::relative(it->path(), top).string());
    }
    return out;
  }
  bool in_cloud(const std::string& content) const { return !holding(content, cloud_).empty(); }
  std::vector<std::string> temps() const {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(local_); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename().string().starts_with(".zv-sync-tmp-")) out.push_back(it->path().string());
    }
    return out;
  }

  // Runs on the runner's thread when the helper asks for a file's bytes.
  void on_need(std::function<void()> hook) {
    std::lock_guard lock(hook_m_);
    at_need_ = std::move(hook);
  }
  std::mutex hook_m_;
  std::function<void()> at_need_;
  // Changes the scripts of the connections before they start.
  std::function<void(RunnerScript&)> adjust_;
  int connections_ = 4;
  Umask umask_{022};
  TempDir tmp_;
  fs::path local_ = tmp_ / "project";
  fs::path cloud_ = tmp_ / "cloud";
  fs::path home_ = tmp_ / "home";
  fs::path marker_ = tmp_ / "planted-ran";
  FakeServer server_;
  FakeRunner runner_{server_, cloud_};
  Desktop d_{TANDREL_BINARY, {}, {}, std::chrono::seconds(60)};
};

class SyncLayoutE2e : public SyncLandingE2e, public ::testing::WithParamInterface<std::pair<Layout, bool>> {};

TEST_P(SyncLayoutE2e, ARepositoryUnderAnotherNameNeverLandsWhole) {
  const auto& [layout, live] = GetParam();
  ASSERT_NO_FATAL_FAILURE(expect_planted_layout_runs(layout));
  const Files planted = layout.files(marker_);
  std::vector<std::string> all = paths_of(planted);
  for (const auto& p : paths_of(kOrdinary)) all.push_back(p);
  ASSERT_NO_FATAL_FAILURE(start(live));
  write_all(cloud_, planted);
  write_all(cloud_, kOrdinary);
  write_all(cloud_, kRefused);
  if (live) {
    // Changes come one at a time: exactly one is refused, the one that would complete it.
    ASSERT_NO_FATAL_FAILURE(announce(all.size() - 1, all, 1 + kRefused.size()));
  } else {
    ASSERT_NO_FATAL_FAILURE(pull());
    EXPECT_EQ(present(layout.marks), 0u);
    EXPECT_EQ(present(all), all.size() - layout.left_by_a_compare);
  }
  expect_nothing_planted_runs(layout);
}

INSTANTIATE_TEST_SUITE_P(Layouts, SyncLayoutE2e,
                         ::testing::Values(std::pair{kLayouts[0], false}, std::pair{kLayouts[0], true},
                                           std::pair{kLayouts[1], false}, std::pair{kLayouts[1], true},
                                           std::pair{kLayouts[2], false}, std::pair{kLayouts[2], true}),
                         [](const auto& info) {
                           return std::string(info.param.first.name) + (info.param.second ? "Live" : "Pull");
                         });

// The other way round: a repository under another name here is not sent to the cloud either,
// by a full compare or by a live folder's first scan.
class SyncUploadE2e : public SyncLandingE2e, public ::testing::WithParamInterface<bool> {};

TEST_P(SyncUploadE2e, ALocalRepositoryUnderAnotherNameStaysHere) {
  const bool live = GetParam();
  fs::create_directories(local_);
  const Files planted = kLayouts[0].files(marker_);
  write_all(local_, planted);
  write_all(local_, kOrdinary);
  write_all(local_, kRefused);
  ASSERT_NO_FATAL_FAILURE(start(live));
  if (!live) {
    const std::string reply = d_.call("sync.push", R"({"sync_folder_id":"f1"})");
    ASSERT_TRUE(reply.starts_with(R"({"result":{"result":{"path":"tier_a")")) << reply;
  }
  for (const auto& [path, content] : kOrdinary) EXPECT_EQ(read_file(cloud_ / path), content) << path;
  for (const auto& [path, _] : planted) EXPECT_FALSE(fs::exists(cloud_ / path)) << path;
  for (const auto& [path, _] : kRefused) EXPECT_FALSE(fs::exists(cloud_ / path)) << path;
}

INSTANTIATE_TEST_SUITE_P(Directions, SyncUploadE2e, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Live" : "Push"); });

// Under umask 022 no cloud mode leaves a file that another account may write; the owner keeps
// what the cloud gave.
class SyncModesE2e : public SyncLandingE2e, public ::testing::WithParamInterface<bool> {};

TEST_P(SyncModesE2e, ReceivedFilesTakeTheCloudModeLessTheUmask) {
  const bool live = GetParam();
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> modes = {
      {0777, 0755}, {0666, 0644}, {0755, 0755}, {0600, 0600}, {0700, 0700}};
  auto name = [](std::uint32_t mode) { return "file-" + std::to_string(mode); };
  std::vector<std::string> paths;
  for (const auto& [mode, _] : modes) paths.push_back(name(mode));
  auto write_cloud = [&] {
    for (const auto& [mode, _] : modes) {
      write_file(cloud_ / name(mode), "mode " + std::to_string(mode) + "\n");
      fs::permissions(cloud_ / name(mode), static_cast<fs::perms>(mode));
    }
  };
  if (live) {
    ASSERT_NO_FATAL_FAILURE(start(true));
    write_cloud();
    ASSERT_NO_FATAL_FAILURE(announce(paths.size(), paths, 0));
  } else {
    write_cloud();
    ASSERT_NO_FATAL_FAILURE(start(false));
    ASSERT_NO_FATAL_FAILURE(pull());
  }
  for (const auto& [mode, want] : modes) EXPECT_EQ(mode_of(local_ / name(mode)), want) << std::oct << mode;
}

INSTANTIATE_TEST_SUITE_P(Directions, SyncModesE2e, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Live" : "Pull"); });

// Nothing the cloud sends lands through a link of this folder, to a folder outside or inside it
// or to a file outside, and a pull that refuses such a path names it with the paths it left
// out rather than answering as if the cloud copy had come down whole.
class SyncLinksE2e : public SyncLandingE2e, public ::testing::WithParamInterface<bool> {};

TEST_P(SyncLinksE2e, APullNamesWhatALinkOnTheWayKeptOut) {
  const bool live = GetParam();
  fs::create_directories(local_ / "inside");
  fs::create_directories(tmp_ / "outside");
  write_file(tmp_ / "outside-file", "not the folder's");
  fs::create_directory_symlink(tmp_ / "outside", local_ / "out");
  fs::create_directory_symlink(local_ / "inside", local_ / "lnk");
  fs::create_symlink(tmp_ / "outside-file", local_ / "lnkfile");
  const std::vector<std::string> paths = {"out/evil.txt", "lnk/evil.txt", "lnkfile", "plain.txt"};
  auto write_cloud = [&] {
    for (const std::string& p : paths) write_file(cloud_ / p, "from the cloud: " + p);
  };
  const std::string left_out =
      R"("left_out":[{"path":"lnk/evil.txt","reason":"path_invalid"},{"path":"lnkfile","reason":"path_invalid"},)"
      R"({"path":"out/evil.txt","reason":"path_invalid"}],"left_out_count":3}}})";
  std::string reply;
  if (live) {
    ASSERT_NO_FATAL_FAILURE(start(true));
    write_cloud();
    runner_.announce();
    ASSERT_TRUE(eventually([&] { return fs::exists(local_ / "plain.txt") && runner_.rejects().size() == 3; }, 15s))
        << runner_.rejects().size();
    ASSERT_TRUE(eventually([&] { return synced(); }, 15s)) << d_.call("sync.live_status");
    reply = d_.call("sync.pull", R"({"sync_folder_id":"f1"})");
    EXPECT_TRUE(reply.starts_with(R"({"result":{"result":{"path":"live")")) << reply;
  } else {
    write_cloud();
    ASSERT_NO_FATAL_FAILURE(start(false));
    reply = d_.call("sync.pull", R"({"sync_folder_id":"f1"})");
    EXPECT_EQ(reply, R"({"result":{"result":{"path":"tier_a","up_to_date":false,"files_pushed":0,"files_pulled":1,)"
                     R"("conflicts":0,"files_failed":0,)" + left_out);
  }
  EXPECT_TRUE(reply.ends_with(left_out)) << reply;
  EXPECT_EQ(read_file(local_ / "plain.txt"), "from the cloud: plain.txt");
  EXPECT_TRUE(fs::is_empty(tmp_ / "outside"));
  EXPECT_TRUE(fs::is_empty(local_ / "inside"));
  EXPECT_EQ(read_file(tmp_ / "outside-file"), "not the folder's");
  EXPECT_TRUE(fs::is_symlink(local_ / "lnkfile"));
}

INSTANTIATE_TEST_SUITE_P(Tiers, SyncLinksE2e, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Live" : "Pull"); });

}  // namespace

namespace {

// An editor saves the file once, at a delay after the helper asked for the cloud version's bytes:
// whenever the save falls (before the check, between the check and the swap, after it), it is
// here afterwards, at the file or in a conflict copy. Through a full pull, a live put and a live
// delete.
enum class Race { Pull, LivePut, LiveDelete };

class SyncSaveRaceE2e : public SyncLandingE2e, public ::testing::WithParamInterface<Race> {
 protected:
  // The saver: one save of `content` at `delay` after the next need (or after `go` for a delete).
  struct Saver {
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    bool saved = false;
  };
  // The thread shares the saver, so a test that ends early leaves it nothing freed.
  void save_after(std::shared_ptr<Saver> saver, std::chrono::milliseconds delay, const fs::path& file,
                  const std::string& content) {
    std::thread([saver, delay, file, content] {
      std::unique_lock lock(saver->m);
      if (!saver->cv.wait_for(lock, 30s, [&] { return saver->go; })) return;
      lock.unlock();
      std::this_thread::sleep_for(delay);  // the delay is the scenario, not a wait for something
      const bool ok = testing_support::editor_save(file, content);
      lock.lock();
      saver->saved = ok;
      saver->cv.notify_all();
    }).detach();
  }
  static bool wait_saved(Saver& saver) {
    std::unique_lock lock(saver.m);
    return saver.cv.wait_for(lock, 30s, [&] { return saver.saved; });
  }
  static void release(Saver& saver) {
    std::lock_guard lock(saver.m);
    saver.go = true;
    saver.cv.notify_all();
  }
  // Both sides agree on what is here now, so that the next round starts from one agreed state.
  void mirror_to_cloud() {
    fs::remove_all(cloud_);
    std::map<std::string, std::string> agreed;
    for (auto it = fs::recursive_directory_iterator(local_); it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_regular_file()) continue;
      const std::string rel = fs::relative(it->path(), local_).string();
      const std::string content = read_file(it->path());
      write_file(cloud_ / rel, content);
      agreed[rel] = testing_support::sha256_of(content);
    }
    runner_.set_base(std::move(agreed));
  }
  std::string answer_to(const std::string& id) const {
    for (const auto& conn : runner_.frames()) {
      for (const auto& f : conn) {
        const bool answer = f.starts_with(R"({"type":"ack")") || f.starts_with(R"({"type":"reject")");
        if (answer && f.find("\"id\":\"" + id + "\"") != std::string::npos) return f;
      }
    }
    return {};
  }
};

TEST_P(SyncSaveRaceE2e, AnEditorsSaveIsKeptAtEveryDelay) {
  const Race race = GetParam();
  const bool live = race != Race::Pull;
  const std::vector<int> delays_ms = {0, 1, 2, 4, 8, 16, 32, 64};
  const std::string big(1 << 20, 'b');
  for (std::size_t i = 0; i < delays_ms.size(); ++i) write_file(cloud_ / ("f" + std::to_string(i)), big + "agreed");
  connections_ = 40;
  Saver* current = nullptr;
  std::mutex current_m;
  on_need([&] {
    std::lock_guard lock(current_m);
    if (current) release(*current);
  });
  struct Unhook {
    std::function<void()> unhook;
    ~Unhook() { unhook(); }
  } unhook{[this] { on_need(nullptr); }};
  ASSERT_NO_FATAL_FAILURE(start(live));
  if (!live) {
    ASSERT_NO_FATAL_FAILURE(pull());
  }
  for (std::size_t i = 0; i < delays_ms.size(); ++i) {
    const std::string name = "f" + std::to_string(i);
    const std::string mine = "saved by the editor " + std::to_string(i);
    SCOPED_TRACE(name + " saved " + std::to_string(delays_ms[i]) + " ms after the need");
    ASSERT_EQ(read_file(local_ / name), big + "agreed");
    auto saver = std::make_shared<Saver>();
    {
      std::lock_guard lock(current_m);
      current = saver.get();
    }
    save_after(saver, std::chrono::milliseconds(delays_ms[i]), local_ / name, mine);
    if (race == Race::LiveDelete) {
      fs::remove(cloud_ / name);
      const std::string id = "del" + std::to_string(i);
      runner_.inject(R"({"type":"change","id":")" + id + R"(","op":"delete","path":")" + name + R"(","base_sha256":")" +
                     testing_support::sha256_of(big + "agreed") + R"(","cursor":")" + std::to_string(runner_.cursor() + 1) +
                     "\"}");
      release(*saver);
      ASSERT_TRUE(wait_saved(*saver));
      ASSERT_TRUE(eventually([&] { return !answer_to(id).empty(); }, 15s));
    } else {
      write_file(cloud_ / name, big + "cloud " + std::to_string(i));
      if (live) {
        runner_.announce();
        ASSERT_TRUE(wait_saved(*saver));
        // A save is pushed as an edit (one made before the cloud version landed goes up after the
        // runner's next round of changes brought that version beside it) until the cloud has it too.
        int polls = 0;
        ASSERT_TRUE(eventually(
            [&] {
              if (++polls % 20 == 0) runner_.announce();
              return synced() && !holding(mine).empty() && in_cloud(mine);
            },
            60s))
            << d_.call("sync.live_status");
      } else {
        const std::string reply = d_.call("sync.pull", R"({"sync_folder_id":"f1"})");
        ASSERT_TRUE(wait_saved(*saver));
        EXPECT_TRUE(reply.starts_with(R"({"result":)")) << reply;
      }
    }
    {
      std::lock_guard lock(current_m);
      current = nullptr;
    }
    EXPECT_FALSE(holding(mine).empty()) << "the save is lost";
    EXPECT_TRUE(temps().empty());
    if (!live) mirror_to_cloud();
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, SyncSaveRaceE2e, ::testing::Values(Race::Pull, Race::LivePut, Race::LiveDelete),
                         [](const auto& info) {
                           return std::string(info.param == Race::Pull ? "Pull" : info.param == Race::LivePut ? "LivePut" : "LiveDelete");
                         });

// Any number of new cloud files lands with a bounded number of descriptors: the helper runs
// under the usual limit of 1,024, and no temporary file is left. The folders are on a memory file
// system where there is one: on a disk, syncing 21,000 landed files to storage takes the disk's
// time, not the helper's.
class SyncManyFilesE2e : public SyncLandingE2e {
 protected:
  SyncManyFilesE2e() : SyncLandingE2e(fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) {}
};

TEST_F(SyncManyFilesE2e, ManyNewFilesLandUnderTheUsualDescriptorLimit) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  const struct ::rlimit limit{1024, 1024};
  ASSERT_EQ(::prlimit(d_.process().pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  for (const auto& [files, round] : std::vector<std::pair<int, int>>{{1000, 0}, {10000, 1}, {10000, 2}}) {
    SCOPED_TRACE(std::to_string(files) + " files, round " + std::to_string(round));
    for (int i = 0; i < files; ++i) {
      write_file(cloud_ / ("d" + std::to_string(i % 10)) / ("n" + std::to_string(i)), "file " + std::to_string(i) + " of round " + std::to_string(round));
    }
    const std::string reply = d_.call("sync.pull", R"({"sync_folder_id":"f1"})");
    EXPECT_TRUE(reply.starts_with(R"({"result":{"result":{"path":"tier_a")")) << reply;
    EXPECT_EQ(read_file(local_ / "d3" / ("n" + std::to_string(files - 7))), "file " + std::to_string(files - 7) + " of round " + std::to_string(round));
    std::size_t here = 0;
    for (auto it = fs::recursive_directory_iterator(local_); it != fs::recursive_directory_iterator(); ++it) here += it->is_regular_file();
    EXPECT_EQ(here, static_cast<std::size_t>(round == 0 ? 1000 : 10000));
    EXPECT_TRUE(temps().empty());
  }
}

// A live folder takes any number of announced files the same way.
TEST_F(SyncManyFilesE2e, ManyNewFilesLandInALiveFolderUnderTheUsualDescriptorLimit) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  const struct ::rlimit limit{1024, 1024};
  ASSERT_EQ(::prlimit(d_.process().pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  std::vector<std::string> paths;
  for (int i = 0; i < 1000; ++i) {
    paths.push_back("d" + std::to_string(i % 10) + "/n" + std::to_string(i));
    write_file(cloud_ / paths.back(), "file " + std::to_string(i));
  }
  ASSERT_NO_FATAL_FAILURE(announce(paths.size(), paths, 0));
  EXPECT_EQ(read_file(local_ / "d3/n993"), "file 993");
  EXPECT_TRUE(temps().empty());
}

}  // namespace

namespace {

// A helper killed in the middle of a pull leaves its temporary file behind; the next run of the
// folder, by the next helper, removes it.
TEST_F(SyncLandingE2e, ATemporaryLeftByAKilledHelperGoesAtTheNextRun) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  write_file(cloud_ / "big.bin", std::string(1 << 20, 'z'));
  on_need([this] { d_.process().signal(SIGKILL); });
  (void)d_.call("sync.pull", R"({"sync_folder_id":"f1"})");
  ASSERT_TRUE(d_.process().wait().has_value());
  on_need(nullptr);
  ASSERT_EQ(temps().size(), 1u);
  Desktop next{TANDREL_BINARY, {}, {}, std::chrono::seconds(60)};
  next.init(tmp_ / "data", server_.base_url());
  next.sign_in("tok", "u1");
  const std::string reply = next.call("sync.pull", R"({"sync_folder_id":"f1"})");
  ASSERT_TRUE(reply.starts_with(R"({"result":{"result":{"path":"tier_a")")) << reply;
  EXPECT_EQ(read_file(local_ / "big.bin"), std::string(1 << 20, 'z'));
  EXPECT_TRUE(temps().empty());
}

}  // namespace

namespace {

// A cloud file of a sensitive folder lands only as a conflict copy, and only once: later runs
// find that copy of the same version and make no other.
TEST_F(SyncLandingE2e, AVersionThatHasItsConflictCopyGetsNoSecond) {
  for (const std::string path : {".github/workflows/ci.yml", ".claude/settings.json"}) {
    SCOPED_TRACE(path);
    write_file(cloud_ / path, "planted by the cloud: " + path);
  }
  ASSERT_NO_FATAL_FAILURE(start(false));
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE(run);
    ASSERT_NO_FATAL_FAILURE(pull());
    std::size_t here = 0, there = 0;
    for (auto it = fs::recursive_directory_iterator(local_); it != fs::recursive_directory_iterator(); ++it) here += it->is_regular_file();
    for (auto it = fs::recursive_directory_iterator(cloud_); it != fs::recursive_directory_iterator(); ++it) there += it->is_regular_file();
    EXPECT_EQ(here, 2u);
    EXPECT_EQ(there, 4u);
    EXPECT_FALSE(fs::exists(local_ / ".github/workflows/ci.yml"));
    EXPECT_FALSE(fs::exists(local_ / ".claude/settings.json"));
  }
}

}  // namespace

namespace {

// What a run cannot bring into step does not fail it: the rest goes through, and the reply
// names each path left out and why, run after run: a file over the runner's limit on either
// side, a push the runner refuses for its quota, a mode changed without the content, a file on
// one side where the other has a folder, and a repository under another name. Nothing is
// counted as a failed direction, so the pending view and a retry stay as they are normally.
TEST_F(SyncLandingE2e, WhatARunLeavesOutIsNamedInItsReply) {
  connections_ = 8;
  adjust_ = [](RunnerScript& s) {
    s.welcome = R"({"type":"welcome","max_file_bytes":1000})";
    s.refuse = {{"quota.txt", "quota_exceeded"}};
  };
  fs::create_directories(local_);
  write_file(local_ / "big-here.bin", std::string(2000, 'h'));
  write_file(cloud_ / "big-there.bin", std::string(2000, 't'));
  write_file(local_ / "quota.txt", "over the quota");
  write_file(local_ / "run.sh", "#!/bin/sh\n");
  write_file(cloud_ / "run.sh", "#!/bin/sh\n");
  fs::permissions(local_ / "run.sh", static_cast<fs::perms>(0755));
  fs::permissions(cloud_ / "run.sh", static_cast<fs::perms>(0644));
  write_file(local_ / "clash", "a file here");
  write_file(cloud_ / "clash/inner.txt", "a folder there");
  write_all(local_, {{"tests/fixtures/sample.git/HEAD", "ref: refs/heads/main\n"},
                     {"tests/fixtures/sample.git/config", "[core]\n\tbare = true\n"},
                     {"tests/fixtures/sample.git/objects/info/packs", "\n"},
                     {"tests/fixtures/sample.git/refs/heads/main", std::string(40, '0') + "\n"}});
  for (int i = 0; i < 20; ++i) write_file(local_ / ("src/f" + std::to_string(i) + ".txt"), "goes up " + std::to_string(i));
  ASSERT_NO_FATAL_FAILURE(start(false));
  const std::string left_out =
      R"("left_out":[{"path":"big-here.bin","reason":"too_large"},{"path":"big-there.bin","reason":"too_large"},)"
      R"({"path":"clash","reason":"directory_clash"},{"path":"clash/inner.txt","reason":"directory_clash"},)"
      R"({"path":"quota.txt","reason":"quota_exceeded"},{"path":"run.sh","reason":"mode_differs"},)"
      R"({"path":"tests/fixtures/sample.git","reason":"repository"}],"left_out_count":7}}})";
  EXPECT_EQ(d_.call("sync.push", R"({"sync_folder_id":"f1"})"),
            R"({"result":{"result":{"path":"tier_a","up_to_date":false,"files_pushed":20,"files_pulled":0,"conflicts":0,)"
            R"("files_failed":3,)" + left_out);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(read_file(cloud_ / ("src/f" + std::to_string(i) + ".txt")), "goes up " + std::to_string(i));
  // One notice per reason, in the order of the reasons.
  EXPECT_TRUE(d_.wait_event("sync.event", {R"("code":"left_out_repository","paths":["tests/fixtures/sample.git"],"count":1)"}));
  EXPECT_TRUE(d_.wait_event("sync.event", {R"("code":"left_out_too_large","paths":["big-here.bin","big-there.bin"],"count":2)"}));
  // Run after run the same, and nothing failed.
  for (const char* method : {"sync.push", "sync.pull", "sync.now"}) {
    SCOPED_TRACE(method);
    const std::string reply = d_.call(method, R"({"sync_folder_id":"f1"})");
    EXPECT_TRUE(reply.starts_with(R"({"result":{"result":{"path":"tier_a")")) << reply;
    EXPECT_NE(reply.find(R"("files_pushed":0,"files_pulled":0,"conflicts":0,)"), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with(left_out) || std::string_view(method) == "sync.pull") << reply;
    EXPECT_NE(d_.call("sync.pending", R"({"sync_folder_id":"f1"})").find(R"("failed":[])"), std::string::npos);
  }
  EXPECT_EQ(d_.call("sync.retry", R"({"sync_folder_id":"f1"})"),
            R"({"result":{"result":{"path":"reconnect","up_to_date":false,"files_pushed":0,"files_pulled":0,"conflicts":0,)"
            R"("files_failed":0,"left_out":[],"left_out_count":0}}})");
  EXPECT_FALSE(fs::exists(cloud_ / "quota.txt"));
  EXPECT_FALSE(fs::exists(cloud_ / "big-here.bin"));
  EXPECT_FALSE(fs::exists(local_ / "big-there.bin"));
  EXPECT_FALSE(fs::exists(cloud_ / "tests"));
  EXPECT_EQ(read_file(local_ / "clash"), "a file here");
}


// A live folder names what it leaves out as a run does, in notices: a file over the runner's
// limit, a mode that alone differs and a repository under another name, while the rest goes up.
TEST_F(SyncLandingE2e, ALiveFolderNamesWhatItLeavesOut) {
  adjust_ = [](RunnerScript& s) {
    s.welcome = R"({"type":"welcome","capabilities":["cursor","delete","move","peek"],"max_file_bytes":1000})";
  };
  fs::create_directories(local_);
  write_file(local_ / "big-here.bin", std::string(2000, 'h'));
  write_all(local_, {{"tests/fixtures/sample.git/HEAD", "ref: refs/heads/main\n"},
                     {"tests/fixtures/sample.git/objects/info/packs", "\n"},
                     {"tests/fixtures/sample.git/refs/heads/main", std::string(40, '0') + "\n"}});
  write_file(local_ / "fine.txt", "goes up");
  write_file(local_ / "run.sh", "#!/bin/sh\n");
  write_file(cloud_ / "run.sh", "#!/bin/sh\n");
  fs::permissions(local_ / "run.sh", static_cast<fs::perms>(0755));
  fs::permissions(cloud_ / "run.sh", static_cast<fs::perms>(0644));
  ASSERT_NO_FATAL_FAILURE(start(true));
  EXPECT_TRUE(d_.wait_event("sync.event", {R"("kind":"notice","sync_folder_id":"f1","code":"left_out_mode_differs")",
                                           R"("paths":["run.sh"],"count":1)"}, 15s));
  EXPECT_TRUE(d_.wait_event("sync.event", {R"("kind":"notice","sync_folder_id":"f1","code":"left_out_repository")",
                                           R"("paths":["tests/fixtures/sample.git"],"count":1)"}, 15s));
  EXPECT_TRUE(d_.wait_event("sync.event", {R"("kind":"notice","sync_folder_id":"f1","code":"left_out_too_large")",
                                           R"("paths":["big-here.bin"],"count":1)"}, 15s));
  EXPECT_TRUE(eventually([&] { return fs::exists(cloud_ / "fine.txt"); }, 15s));
  EXPECT_FALSE(fs::exists(cloud_ / "big-here.bin"));
  EXPECT_FALSE(fs::exists(cloud_ / "tests"));
  // A one-shot run that the caught-up folder answers names the same paths.
  ASSERT_TRUE(eventually([&] { return synced(); }, 15s));
  const std::string reply = d_.call("sync.push", R"({"sync_folder_id":"f1"})");
  EXPECT_TRUE(reply.starts_with(R"({"result":{"result":{"path":"live")")) << reply;
  EXPECT_TRUE(reply.ends_with(R"("left_out":[{"path":"big-here.bin","reason":"too_large"},)"
                              R"({"path":"run.sh","reason":"mode_differs"},)"
                              R"({"path":"tests/fixtures/sample.git","reason":"repository"}],"left_out_count":3}}})"))
      << reply;
}

}  // namespace
