// The end of input waits for the requests still running: their replies are written before the
// helper exits with status 0.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "fake_server.h"
#include "helper_process.h"
#include "temp_dir.h"

namespace {

using testing_support::FakeServer;
using testing_support::HelperProcess;
using testing_support::Reply;

TEST(DrainE2E, EndOfInputWaitsForARunningRequest) {
  FakeServer server;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  bool asked = false;
  server.handle([&](const testing_support::RecordedRequest& r) {
    if (r.path() != "/v1/devices") return Reply::json(404, R"({"code":"NOT_FOUND"})");
    std::unique_lock lock(m);
    asked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });  // held until the helper's input has ended
    return Reply::json(200, R"({"devices":[]})");
  });
  // Whatever happens below, the held answer is released before the server goes away.
  struct Release {
    std::mutex& m;
    std::condition_variable& cv;
    bool& flag;
    ~Release() {
      {
        std::lock_guard lock(m);
        flag = true;
      }
      cv.notify_all();
    }
  } release_at_exit{m, cv, release};
  testing_support::TempDir tmp;
  HelperProcess h({TANDREL_BINARY, {{"ZV_DEVICE_MUX", "off"}}, {"TANDREL_LOG"}});
  h.send_line(R"({"id":1,"method":"helper.init","params":{"data_dir":")" + (tmp / "d").string() +
              R"(","client_device_id":"c","device_name":"n","client_version":"1","legacy_data_dirs":[],"zorvick_base":")" +
              server.base_url() + R"("}})");
  ASSERT_TRUE(h.read_line().has_value());
  h.send_line(R"({"id":2,"method":"auth.set","params":{"access_token":"t","expires_at":4102444800000,"user_id":"u"}})");
  ASSERT_TRUE(h.read_line().has_value());
  h.send_line(R"({"id":3,"method":"devices.list"})");
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return asked; }));
  }
  h.close_stdin();
  EXPECT_EQ(h.wait(std::chrono::milliseconds(300)), std::nullopt);  // still waiting for the request
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(h.read_line(), R"({"id":3,"result":{"devices":[]}})");
  EXPECT_EQ(h.wait(), 0);
}

}  // namespace
