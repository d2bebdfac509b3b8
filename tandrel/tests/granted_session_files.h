// What the end-to-end tests of a resumed exec session share: the stored grant the helper resumes at
// sign-in, the runner's next frame, and the day files of the channel log read back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fake_server.h"
#include "local_exec/folders/grant.h"
#include "store/store.h"

namespace testing_support {

// Session s1 of project p1 granted in `work`, as an earlier run stored it.
inline void put_grant(store::Store& store, const std::filesystem::path& work) {
  local_exec::Grant g;
  g.session_id = "s1";
  g.project_id = "p1";
  g.roots = {work.string()};
  g.granted_at = 1;
  g.workdir = work.string();
  ASSERT_TRUE(store.put("local_exec.grant.s1", g));
}

// The grant, already migrated, and this computer's device id "dev-1" known for user u7.
inline void seed_granted_session(const std::filesystem::path& data, const std::filesystem::path& work) {
  auto opened = store::Store::open(data / "helper.sqlite3");
  ASSERT_TRUE(opened);
  put_grant(*opened, work);
  ASSERT_TRUE(opened->put("local_exec.policy_migrated", true));
  ASSERT_TRUE(opened->put("local_exec.workdir.p1", work.string()));
  ASSERT_TRUE(opened->put("sync_device:u7", std::string("dev-1")));
}

// The server's record of session s1: running, its tools on device "dev-1".
inline void serve_granted_session(FakeServer& server) {
  server.on("GET", "/v1/sessions/s1",
            Reply::json(200, R"({"session":{"project_id":"p1","state":"running","tool_exec_site":"local_device",)"
                             R"("exec_device_id":"dev-1"}})"));
}

// The runner's next text frame other than a keepalive ping; a close reads "<closed CODE REASON>".
inline std::string next_frame(FakeWsPeer& peer, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  for (;;) {
    auto m = peer.next(limit);
    if (!m) return "<none>";
    if (m->kind == FakeWsPeer::Message::Closed) return "<closed " + std::to_string(m->close_code) + " " + m->data + ">";
    if (m->kind == FakeWsPeer::Message::Binary || m->data.starts_with(R"({"type":"ping")")) continue;
    return m->data;
  }
}

inline std::string channel_log(const std::filesystem::path& data) {
  std::string all;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(data / "logs", ec)) {
    std::ifstream in(e.path());
    all += std::string((std::istreambuf_iterator<char>(in)), {});
  }
  return all;
}

}  // namespace testing_support
