// A preview server restarted through the real binary that fails on its second start: the answer
// carries the end of its log with secrets masked; the helper's own secrets never reach it.

#include <gtest/gtest.h>

#include <signal.h>

#include "channel_e2e.h"
#include "eventually.h"
#include "loopback_port.h"

namespace {

using channel_e2e::ChannelE2E;
using testing_support::eventually;

TEST_F(ChannelE2E, AFailedRestartShowsItsLogWithSecretsMasked) {
  const std::uint16_t port = testing_support::free_loopback_port();
  testing_support::write_file(work_ / "srv.py",
                              "import os,socket,sys,time\n"
                              "if os.path.exists('ran'):\n"
                              "  print('again', os.environ.get('github_token'), 'ghp_' + 'A1b2C3d4E5f6G7h8I9j0K1l2', flush=True)\n"
                              "  sys.exit(3)\n"
                              "open('ran','w').close()\nopen('pid','w').write(str(os.getpid()))\n"
                              "s=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                              "s.bind(('127.0.0.1',int(sys.argv[1])))\ns.listen(5)\ntime.sleep(60)\n");
  env_ = {{"github_token", "ghs_e2e_value_123"}};
  open();
  start_server(port);
  ::kill(std::stoi(testing_support::read_file(work_ / "pid")), SIGKILL);
  ASSERT_TRUE(eventually([&] { return !testing_support::loopback_listening(port); }, std::chrono::seconds(10)));
  const std::string p = std::to_string(port);
  const std::string failed =
      d_->call("local_exec.preview_restart", R"({"session_id":"s1","port":)" + p + R"(,"wait_seconds":20})");
  EXPECT_TRUE(failed.starts_with(R"({"result":{"port":)" + p + R"(,"status":"failed","failure":"exit_nonzero")")) << failed;
  EXPECT_NE(failed.find(R"("output_tail":"again None )"), std::string::npos) << failed;
  EXPECT_EQ(failed.find("A1b2C3d4E5f6G7h8I9j0K1l2"), std::string::npos) << failed;
}

}  // namespace
