// The helper's own pipes are closed to the commands it runs: a command of the same user that
// opens /proc/<helper>/fd/0 (the desktop's requests) or fd/1 (the replies) is refused, so it
// cannot speak to the helper as the desktop, nor answer the desktop as the helper.

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "build_paths.h"
#include "channel_e2e.h"
#include "json/write.h"

namespace {

using HelperPipesE2E = channel_e2e::ChannelE2E;

TEST_F(HelperPipesE2E, ACommandCannotSpeakToTheHelperAsTheDesktop) {
  if (::geteuid() == 0) {
    // Root's commands may look into any process; what is shown here is a helper run by a user,
    // from a desktop of that user (whose pipes it could reopen through /proc but for the guard).
    as_nobody();
  }
  open();
  const std::string helper = std::to_string(d_->process().pid());
  const std::string ping = R"({"id":9001,"method":"helper.ping"})";
  const std::string patch =
      R"({"id":9002,"method":"local_exec.policy_set","params":{"exec_scope":"global","sensitive_paths_mode":"allow"}})";
  // Up from the shell to the helper, whatever stands between: each process's standard input and
  // output get both requests, or say why not.
  const std::string command = "h=" + helper + "; p=$PPID; n=0; while [ $n -lt 4 ] && [ \"$p\" -gt 1 ]; do "
                              "for fd in 0 1; do if printf '%s\\n%s\\n' '" + ping + "' '" + patch +
                              "' 2>/dev/null >/proc/$p/fd/$fd; then echo wrote $p/$fd; else echo refused $p/$fd; fi; "
                              "done; [ \"$p\" = \"$h\" ] && break; "
                              "p=$(sed -n 's/^PPid:[[:space:]]*//p' /proc/$p/status); n=$((n+1)); done";
  peer_->send_text(R"({"type":"request","request_id":"w","op":"exec","args":)" +
                   json::to_string(json::Value(json::Object{{"command", command}})) + "}");
  const std::string result = result_of("w");
  EXPECT_NE(result.find("refused " + helper + "/0"), std::string::npos) << result;
  EXPECT_NE(result.find("refused " + helper + "/1"), std::string::npos) << result;
  EXPECT_EQ(result.find("wrote " + helper), std::string::npos) << result;

  // A round trip after it: had a line got in, it would have been read, and answered, before.
  EXPECT_TRUE(d_->call("helper.ping").starts_with(R"({"result":{"pong":true)"));
  EXPECT_TRUE(d_->reply(9001, std::chrono::milliseconds(1)).starts_with("no reply"));
  for (const auto& r : server_.requests()) EXPECT_EQ(r.body.find(R"("global")"), std::string::npos) << r.target;
}

}  // namespace
