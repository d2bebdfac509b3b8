// What a cloud copy can land in a synced folder, through the real binary against the fake
// runner: no folder that git would open as a repository (so nothing planted runs at the next
// `git status`), no version-control metadata, and no file that other accounts may rewrite;
// and no such repository of this computer's goes up to the cloud.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "desktop_client.h"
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
  SyncLandingE2e() {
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
  static RunnerScript script(bool live) {
    RunnerScript s;
    s.send_modes = true;
    if (live) {
      s.live = true;
      s.welcome = R"({"type":"welcome","capabilities":["cursor","delete","move","peek"]})";
    }
    return s;
  }
  // Starts the helper with the folder live ("auto") or synced by hand ("manual").
  void start(bool live) {
    server_.on("GET", "/v1/sync/settings", Reply::json(200, std::string(R"({"effective_mode":")") +
                                                                (live ? "auto" : "manual") + "\"}"));
    for (int i = 0; i < 4; ++i) runner_.script(script(live));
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

  Umask umask_{022};
  TempDir tmp_;
  fs::path local_ = tmp_ / "project";
  fs::path cloud_ = tmp_ / "cloud";
  fs::path home_ = tmp_ / "home";
  fs::path marker_ = tmp_ / "planted-ran";
  FakeServer server_;
  FakeRunner runner_{server_, cloud_};
  Desktop d_;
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

}  // namespace
