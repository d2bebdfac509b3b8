// Through the real binary: the end of standard input ends the helper within a few seconds with
// status 0, and a TERM at once with 143, each with its stop recorded, whatever is stuck at that
// moment; nothing the helper started stays.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>

#include "channel_e2e.h"
#include "fake_runner.h"
#include "process_table.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::FakeRunner;
using testing_support::FakeServer;
using testing_support::Reply;
using testing_support::sleeping;

// What the desktop may expect of a helper it tells to go, with room for a loaded machine.
constexpr auto kExitWithin = 5s;

class BoundedStop;

struct Stuck {
  const char* name;
  // Leaves something of the helper's stuck, beside the session's job.
  void (*arrange)(BoundedStop& t);
};

// How the helper is told to go: the status and the stop's reason it answers with.
struct End {
  const char* name;
  void (*end)(testing_support::HelperProcess& h);
  int status;
  const char* reason;
};

class BoundedStop : public channel_e2e::ChannelE2E, public ::testing::WithParamInterface<std::tuple<Stuck, End>> {
 public:
  using ChannelE2E::d_;
  using ChannelE2E::peer_;
  using ChannelE2E::server_;
  using ChannelE2E::tmp_;

  // A folder whose sync runs over a channel of a second server, which reads 256 KiB a second:
  // its file takes minutes to go out.
  void sync_through_slow_runner() {
    files_.pace_ws_reads(256 * 1024);
    runner_.emplace(files_, tmp_.path() / "cloud");
    fs::create_directories(tmp_.path() / "cloud");
    runner_->start();
    const std::string row =
        R"({"sync_folder_id":"f1","device_id":"d1","project_id":"p1","status":"active","user_excludes":[]})";
    server_.on("GET", "/v1/sync/settings", Reply::json(200, R"({"effective_mode":"manual"})"));
    server_.on("GET", "/v1/sync/folders", Reply::json(200, R"({"folders":[)" + row + "]}"));
    server_.on("PATCH", "/v1/sync/folders/f1", Reply::json(200, row));
    server_.on("POST", "/v1/sync/folders/f1/channel",
               Reply::json(200, R"({"channel_url":")" + files_.ws_url("/ch") +
                                    R"(","ticket":"tk","filter_rules_version":"2"})"));
    server_.push("POST", "/v1/sync/folders", Reply::json(201, row));
    const fs::path folder = tmp_.path() / "synced";
    fs::create_directories(folder);
    testing_support::write_file(folder / "big.bin", std::string(32 * 1024 * 1024, 'x'));
    std::string reply = d_->call("sync.authorize_folder",
                                 R"({"project_id":"p1","path":")" + folder.string() + R"(","origin":"settings"})");
    ASSERT_TRUE(reply.starts_with(R"({"result":{"folder":{"syncFolderId":"f1")")) << reply;
  }
  ~BoundedStop() override {
    if (runner_) runner_->stop();
  }

  const std::string marker_ = "700." + std::to_string(::getpid());
  FakeServer files_;
  std::optional<FakeRunner> runner_;
};

TEST_P(BoundedStop, TheHelperEndsInTime) {
  const auto& [stuck, end] = GetParam();
  open();
  // A job whose command ignores SIGTERM runs in every case: it is ended with the helper.
  peer_->send_text(R"({"type":"request","request_id":"bg","op":"exec","args":{"command":"(trap '' TERM; exec sleep )" +
                   marker_ + R"() & wait","run_in_background":true}})");
  ASSERT_NE(result_of("bg").find(R"("ok":true)"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return sleeping(marker_) == 1; }, 10s));
  stuck.arrange(*this);

  const auto told = std::chrono::steady_clock::now();
  end.end(d_->process());
  const auto status = d_->process().wait(kExitWithin + 10s);
  const auto took = std::chrono::steady_clock::now() - told;
  EXPECT_EQ(status, end.status);
  EXPECT_LT(took, kExitWithin) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_TRUE(eventually([&] { return sleeping(marker_) == 0; }, 2s)) << sleeping(marker_) << " left";
  const std::string log = d_->process().stderr_text();
  EXPECT_NE(log.find("helper_stop pid=" + std::to_string(d_->process().pid()) + " reason=" + end.reason),
            std::string::npos)
      << log;
}

INSTANTIATE_TEST_SUITE_P(
    Stucks, BoundedStop,
    ::testing::Combine(::testing::Values(
        Stuck{"job_ignoring_sigterm", [](BoundedStop&) {}},
        Stuck{"request_on_a_silent_server",
              [](BoundedStop& t) {
                // Accepted and never answered: the request waits on its connection.
                t.server_.push("GET", "/v1/devices", Reply::never());
                const int id = t.d_->next_id();
                t.d_->process().send_line(R"({"id":)" + std::to_string(id) + R"(,"method":"devices.list"})");
                ASSERT_TRUE(eventually(
                    [&] {
                      for (const auto& r : t.server_.requests()) {
                        if (r.method == "GET" && r.path() == "/v1/devices") return true;
                      }
                      return false;
                    },
                    10s));
              }},
        Stuck{"push_in_a_send",
              [](BoundedStop& t) {
                t.sync_through_slow_runner();
                const int id = t.d_->next_id();
                t.d_->process().send_line(R"({"id":)" + std::to_string(id) +
                                          R"(,"method":"sync.push","params":{"sync_folder_id":"f1"}})");
                // The file's content has begun to go out: the helper now waits for the runner to read.
                ASSERT_TRUE(eventually([&] { return t.runner_->pushed_bytes() > 0; }, 15s))
                    << t.d_->process().stderr_text();
              }}),
                       ::testing::Values(End{"stdin_closed", [](auto& h) { h.close_stdin(); }, 0, "stdin_closed"},
                                         End{"term", [](auto& h) { h.signal(SIGTERM); }, 143, "signal sig=TERM"})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

}  // namespace
