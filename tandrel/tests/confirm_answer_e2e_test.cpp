// "local_exec.confirm_answer" over the real binary: an id that no question waits under is
// "NOT_FOUND", params are read first, and a sign-out still answers {}.

#include <gtest/gtest.h>

#include "helper_process.h"
#include "temp_dir.h"

namespace {

using testing_support::HelperProcess;

// Runs the helper binary and talks to it in JSON lines, one request and one reply at a time. The
// order of requests matters: the first is sent before "helper.init" and must be refused, and the
// later ones need the initialized state.
TEST(ConfirmAnswerE2E, UnknownIdsAndParams) {
  testing_support::TempDir tmp;
  HelperProcess h({TANDREL_BINARY, {}, {"TANDREL_LOG"}});
  h.send_line(R"({"id":1,"method":"local_exec.confirm_answer","params":{"id":"cf_x","allow":true}})");
  EXPECT_EQ(h.read_line(), R"({"id":1,"error":{"code":"NOT_INITIALIZED","message":"call helper.init first"}})");
  h.send_line(R"({"id":0,"method":"helper.init","params":{"data_dir":")" + (tmp / "d").string() +
              R"(","client_device_id":"d","device_name":"n","client_version":"1","legacy_data_dirs":[]}})");
  // This reply has to be read even though its text is not checked; left unread, it would be
  // compared with the reply to id 2.
  ASSERT_TRUE(h.read_line().has_value());
  h.send_line(R"({"id":2,"method":"local_exec.confirm_answer","params":{"id":"cf_0123","allow":true}})");
  EXPECT_EQ(h.read_line(), R"({"id":2,"error":{"code":"NOT_FOUND","message":"confirm expired or unknown"}})");
  h.send_line(R"({"id":3,"method":"local_exec.confirm_answer","params":{"id":"cf_0123"}})");
  EXPECT_EQ(h.read_line(), R"({"id":3,"error":{"code":"INVALID_ARGUMENT","message":"missing field `allow`"}})");
  h.send_line(R"({"id":4,"method":"auth.clear"})");
  EXPECT_EQ(h.read_line(), R"({"id":4,"result":{}})");
}

}  // namespace
