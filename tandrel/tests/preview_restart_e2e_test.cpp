// A preview server restarted through the real binary that fails on its second start: the answer
// carries the end of its log with secrets masked; the helper's own secrets never reach it.

#include <gtest/gtest.h>

#include <signal.h>

#include "channel_e2e.h"
#include "eventually.h"
#include "json/parse.h"
#include "loopback_port.h"

namespace {

using channel_e2e::ChannelE2E;
using testing_support::Reply;
namespace fs = std::filesystem;
using testing_support::eventually;

TEST_F(ChannelE2E, AFailedRestartShowsItsLogWithSecretsMasked) {
  const std::uint16_t port = testing_support::free_loopback_port();
  // The first run leaves 'ran' and its pid behind and then listens; the second finds 'ran', prints
  // one line and exits with 3. The pid is written before the port is bound, so it can be read as
  // soon as the server listens.
  testing_support::write_file(work_ / "srv.py",
                              "import os,socket,sys,time\n"
                              "if os.path.exists('ran'):\n"
                              "  print('again', os.environ.get('github_token'), 'ghp_' + 'A1b2C3d4E5f6G7h8I9j0K1l2', flush=True)\n"
                              "  sys.exit(3)\n"
                              "open('ran','w').close()\nopen('pid','w').write(str(os.getpid()))\n"
                              "s=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                              "s.bind(('127.0.0.1',int(sys.argv[1])))\ns.listen(5)\ntime.sleep(60)\n");
  // Set before open() so that the helper has it in its environment; the script prints None for it
  // unless it is passed on.
  env_ = {{"github_token", "ghs_e2e_value_123"}};
  open();
  start_server(port);
  ::kill(std::stoi(testing_support::read_file(work_ / "pid")), SIGKILL);
  // The restart must not meet the killed server's listener, so the port has to be free first.
  ASSERT_TRUE(eventually([&] { return !testing_support::loopback_listening(port); }, std::chrono::seconds(10)));
  const std::string p = std::to_string(port);
  const std::string failed =
      d_->call("local_exec.preview_restart", R"({"session_id":"s1","port":)" + p + R"(,"wait_seconds":20})");
  EXPECT_TRUE(failed.starts_with(R"({"result":{"port":)" + p + R"(,"status":"failed","failure":"exit_nonzero")")) << failed;
  // "None" shows that the variable did not reach the script, and the text is matched from the very
  // start of the tail.
  EXPECT_NE(failed.find(R"("output_tail":"again None )"), std::string::npos) << failed;
  // Looks for the part after "ghp_" alone, so a mask that keeps the prefix passes too.
  EXPECT_EQ(failed.find("A1b2C3d4E5f6G7h8I9j0K1l2"), std::string::npos) << failed;
}

// A read-only preview restarted runs as it first ran: in the sandbox (a hidden file stays
// hidden) with its session's temporary folder (where the first run left its mark), recorded in
// the ledger, its log held to its bound, and it ends with the helper.
TEST_F(ChannelE2E, ARestartedReadOnlyPreviewRunsAsTheFirstRun) {
  const std::uint16_t port = testing_support::free_loopback_port();
  testing_support::write_file(home_ / ".ssh/id_rsa", "PRIVATE-KEY-TEXT");
  // The second run prints only if it finds the mark in its temporary folder, so a fresh folder
  // would leave the log without "hidden". The 3,000,000 characters come before that word, so a log
  // cut to its bound must keep its end to show it.
  testing_support::write_file(work_ / "srv.py",
                              "import os,socket,sys,tempfile,time\n"
                              "ran=os.path.join(tempfile.gettempdir(),'ran')\n"
                              "if os.path.exists(ran):\n"
                              "  print('x' * 3000000, flush=True)\n"
                              "  try:\n"
                              "    print(open(os.path.expanduser('~/.ssh/id_rsa')).read(), flush=True)\n"
                              "  except Exception:\n"
                              "    print('hidden', flush=True)\n"
                              "open(ran,'w').close()\n"
                              "s=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                              "s.bind(('127.0.0.1',int(sys.argv[1])))\ns.listen(5)\ntime.sleep(60)\n");
  // Set before open() so that the channel is answered with this policy.
  server_.on("POST", "/v1/sessions/s1/local-exec:channel",
             Reply::json(200, R"({"channel_url":")" + server_.ws_url("/exec") +
                                  R"(","ticket":"tk-1","exec_policy":{"exec_enabled":true,"exec_scope":"project",)"
                                  R"("sensitive_paths_mode":"deny"}})"));
  open();
  const std::string p = std::to_string(port);
  peer_->send_text(R"({"type":"request","request_id":"srv","op":"exec","args":{"command":"exec python3 srv.py )" + p +
                   R"(","run_in_background":true,"read_only":true}})");
  ASSERT_TRUE(eventually([&] { return testing_support::loopback_listening(port); }, std::chrono::seconds(10)));
  // A listening port does not show that the launch has been recorded, so the test waits for the
  // log line too before it ends the first run.
  ASSERT_TRUE(eventually(
      [&] { return d_->process().stderr_text().find("preview launch recorded") != std::string::npos; },
      std::chrono::seconds(15)));
  peer_->send_text(R"({"type":"request","request_id":"k","op":"kill_shell","args":{"background_id":"bg1"}})");
  // Once the port is free, a listener found later can only be the restarted server.
  ASSERT_TRUE(eventually([&] { return !testing_support::loopback_listening(port); }, std::chrono::seconds(10)));

  const std::string started =
      d_->call("local_exec.preview_restart", R"({"session_id":"s1","port":)" + p + R"(,"wait_seconds":30})");
  ASSERT_TRUE(started.starts_with(R"({"result":{"port":)" + p + R"(,"status":"started")")) << started;
  const std::string pid = std::to_string(json::parse(started)->find("result")->find("pid")->as_u64());
  bool recorded = false;
  // Each run has a folder in the ledger with entries named by pid, so pid 4321 would be
  // <run>/4321. The run's folder name is not known here, so all of them are searched.
  for (const auto& run : fs::directory_iterator(tmp_.path() / "data" / "exec-pgroups")) {
    recorded = recorded || fs::exists(run.path() / pid);
  }
  EXPECT_TRUE(recorded) << "no ledger record of " << pid;
  // The log is named after the port, so port 8080 would give 8080.log. The script flushes its
  // output before it listens.
  const std::string log = testing_support::read_file(tmp_.path() / "data" / "preview-logs" / (p + ".log"));
  // The script wrote 3,000,000 characters, so a log within this bound has been cut.
  EXPECT_LE(log.size(), 2'000'000u);
  // On failure the last 200 bytes are shown. The size check matters for a shorter log: 150 - 200
  // would wrap round as an unsigned number and substr would throw.
  EXPECT_NE(log.find("hidden"), std::string::npos) << log.substr(log.size() > 200 ? log.size() - 200 : 0);
  EXPECT_EQ(log.find("PRIVATE-KEY-TEXT"), std::string::npos);

  // Closing its input ends the helper. The script would sleep for 60 seconds by itself, so a port
  // freed within 5 shows that the server ended with the helper.
  d_->process().close_stdin();
  EXPECT_EQ(d_->process().wait(), 0);
  EXPECT_TRUE(eventually([&] { return !testing_support::loopback_listening(port); }, std::chrono::seconds(5)));
}

}  // namespace
