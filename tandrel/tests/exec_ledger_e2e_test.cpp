// Command groups left by a helper that was killed end at the next helper's "helper.init", which
// logs how many it terminated.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>

#include "eventually.h"
#include "helper_process.h"
#include "temp_dir.h"

namespace {

using testing_support::HelperProcess;
using testing_support::process_gone;

TEST(ExecLedgerE2E, AKilledHelpersCommandGroupEndsAtTheNextInit) {
  testing_support::TempDir tmp;
  auto data = tmp / "data";
  std::filesystem::create_directories(tmp / "work");
  HelperProcess holder({LEDGER_HOLDER, {}, {}, {(data / "exec-pgroups").string(), (tmp / "work").string()}});
  auto pgid = holder.read_line();
  ASSERT_TRUE(pgid && !pgid->empty());
  holder.signal(SIGKILL);
  ASSERT_EQ(holder.wait(), 128 + SIGKILL);
  ASSERT_FALSE(process_gone(*pgid));  // "sleep 600" runs on with nobody to stop it

  HelperProcess h({TANDREL_BINARY, {}, {"TANDREL_LOG"}});
  h.send_line(R"({"id":1,"method":"helper.init","params":{"data_dir":")" + data.string() +
              R"(","client_device_id":"dev-1","device_name":"Box","platform":"linux","client_version":"1.2.3","legacy_data_dirs":[]}})");
  auto reply = h.read_line();
  ASSERT_TRUE(reply && reply->starts_with(R"({"id":1,"result":)")) << reply.value_or("");
  std::string log;
  ASSERT_TRUE(testing_support::eventually([&] {
    log += h.stderr_text();
    return log.find("left-over local exec process groups terminated") != std::string::npos;
  })) << log;
  EXPECT_NE(log.find("reaped=1"), std::string::npos) << log;
  EXPECT_TRUE(testing_support::eventually([&] { return process_gone(*pgid); }));
  // Only the new run's directory is left.
  std::size_t runs = 0;
  for (const auto& e : std::filesystem::directory_iterator(data / "exec-pgroups")) {
    EXPECT_TRUE(e.path().filename().string().starts_with(std::to_string(h.pid()) + "-"));
    ++runs;
  }
  EXPECT_EQ(runs, 1u);
  h.close_stdin();
  EXPECT_EQ(h.wait(), 0);
}

}  // namespace
