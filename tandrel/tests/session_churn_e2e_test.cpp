// Many cloud sessions started and revoked one after another through the real binary, against a
// server that never closes an idle keep-alive connection: the helper's descriptors stay bounded.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "channel_e2e.h"
#include "deep_tree.h"
#include "net/http_client.h"

namespace {

using testing_support::Reply;

class SessionChurnE2E : public channel_e2e::ChannelE2E {
 protected:
  // Session `id` of project p1 runs its tools here and opens its channel on /exec.
  void serve_session(const std::string& id) {
    server_.on("GET", "/v1/sessions/" + id,
               Reply::json(200, R"({"session":{"id":")" + id +
                                    R"(","project_id":"p1","state":"running","tool_exec_site":"local_device","exec_device_id":"d1"}})"));
    server_.on("POST", "/v1/sessions/" + id + "/local-exec:channel",
               Reply::json(200, R"({"channel_url":")" + server_.ws_url("/exec") + R"(","ticket":"tk-)" + id + "\"}"));
  }

  // Starts session `id`, takes the runner's end of its channel and revokes it again.
  void start_and_revoke(const std::string& id) {
    serve_session(id);
    const std::string started = d_->call("local_exec.start", R"({"session_id":")" + id + "\"}");
    ASSERT_TRUE(started.starts_with(R"({"result":{"session_id":")" + id + "\"")) << started;
    std::shared_ptr<testing_support::FakeWsPeer> peer;
    while (!peer) {
      auto next = server_.next_ws(std::chrono::seconds(10));
      ASSERT_TRUE(next) << id;
      if (next->handshake().path() == "/exec") peer = next;
    }
    ASSERT_TRUE(peer->next());  // the ticket
    ASSERT_TRUE(peer->next());  // the hello
    peer->send_text(welcome_);
    ASSERT_TRUE(d_->saw(R"("session_id":")" + id + R"(","state":"connected")")) << id;
    const std::string revoked = d_->call("local_exec.revoke", R"({"session_id":")" + id + "\"}");
    ASSERT_TRUE(revoked.starts_with(R"({"result":)")) << revoked;
    for (;;) {  // the channel ends
      auto m = peer->next(std::chrono::seconds(10));
      ASSERT_TRUE(m) << id;
      if (m->kind == testing_support::FakeWsPeer::Message::Closed) break;
    }
  }
};

TEST_F(SessionChurnE2E, SixtySessionsLeaveTheHelpersDescriptorsBounded) {
  open();
  const std::string revoked = d_->call("local_exec.revoke", R"({"session_id":"s1"})");
  ASSERT_TRUE(revoked.starts_with(R"({"result":)")) << revoked;
  const pid_t pid = d_->process().pid();
  ASSERT_NO_FATAL_FAILURE(start_and_revoke("s-warm"));
  const std::size_t before = testing_support::open_descriptors(pid);
  std::size_t most = before;
  for (int i = 0; i < 60; ++i) {
    ASSERT_NO_FATAL_FAILURE(start_and_revoke("s-" + std::to_string(i)));
    most = std::max(most, testing_support::open_descriptors(pid));
  }
  // What one session holds while it runs (its channel, its folder) comes and goes; the
  // connections to the server stay within their bound whatever the sessions did.
  EXPECT_LE(most, before + net::HttpClient::kMaxPerServer) << "after one session: " << before;
  // Beside them, the forward connection of local runs and the last channel while it closes.
  EXPECT_LE(server_.open_connections(), net::HttpClient::kMaxPerServer + 2) << server_.connections() << " accepted";
}

}  // namespace
