// The end-to-end fixture of one cloud session running its tools here through the real binary:
// the loopback fake server as the cloud and the runner's end of the session's exec channel.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "desktop_client.h"
#include "eventually.h"
#include "fake_server.h"
#include "loopback_port.h"
#include "other_user.h"
#include "registered_machine.h"
#include "temp_dir.h"

namespace channel_e2e {

namespace fs = std::filesystem;
using testing_support::Desktop;
using testing_support::FakeServer;
using testing_support::Reply;
using testing_support::TempDir;

using testing_support::kDevice;
using testing_support::kSession;

// One cloud session running its tools here: signed in, the computer registered, the project's
// folder chosen and the session started, with the runner's end of its channel.
class ChannelE2E : public ::testing::Test {
 protected:
  ChannelE2E() {
    fs::create_directories(work_);
    testing_support::serve_registered_machine(server_);
    server_.on("POST", "/v1/sessions/s1/local-exec:channel",
               Reply::json(200, R"({"channel_url":")" + server_.ws_url("/exec") + R"(","ticket":"tk-1"})"));
  }
  // `before_start` runs once the helper is signed in and registered.
  void open(const std::function<void(Desktop&)>& before_start = {}) {
    std::map<std::string, std::string> env = env_;
    env.emplace("HOME", home_.string());
    env.emplace("TANDREL_LOG", "info,local_exec=debug");
    d_ = wrapper_.empty() ? std::make_unique<Desktop>(std::move(env))
                          : std::make_unique<Desktop>(std::move(env), wrapper_, wrapper_args_, pipe_owner_);
    d_->init(tmp_.path() / "data", server_.base_url());
    d_->sign_in("tok", "u1");
    ASSERT_TRUE(d_->call("devices.register", "{}").starts_with(R"({"result":{"device_id":"d1")"));
    if (before_start) before_start(*d_);
    ASSERT_TRUE(d_->call("local_exec.set_workdir", R"({"project_id":"p1","path":")" + work_.string() + "\"}")
                    .starts_with(R"({"result":)"));
    ASSERT_TRUE(d_->call("local_exec.start", R"({"session_id":"s1"})").starts_with(R"({"result":{"session_id":"s1")"));
    while (!peer_) {
      auto next = server_.next_ws(std::chrono::seconds(10));
      ASSERT_TRUE(next) << d_->process().stderr_text();
      if (next->handshake().path() == "/exec") peer_ = next;  // not the run-event forwarding
    }
    ASSERT_TRUE(peer_->next());  // the ticket
    ASSERT_TRUE(peer_->next());  // the hello
    peer_->send_text(welcome_);
  }
  // For a test run as root: the helper runs as nobody, from folders made theirs.
  void as_nobody() {
    const std::string id = std::to_string(testing_support::kNobody);
    ASSERT_EQ(::lchown(tmp_.path().c_str(), testing_support::kNobody, testing_support::kNobody), 0);
    for (const auto& e : fs::recursive_directory_iterator(tmp_.path())) {
      ASSERT_EQ(::lchown(e.path().c_str(), testing_support::kNobody, testing_support::kNobody), 0);
    }
    wrapper_ = "/usr/bin/setpriv";
    wrapper_args_ = {"--reuid=" + id, "--regid=" + id, "--clear-groups", TANDREL_BINARY};
    pipe_owner_ = static_cast<int>(testing_support::kNobody);
  }
  // Runs `python3 srv.py <port>` in the session's folder as a background job and waits until it
  // listens and the helper has recorded its launch for restarts.
  void start_server(std::uint16_t port) {
    peer_->send_text(R"({"type":"request","request_id":"srv","op":"exec","args":{"command":"exec python3 srv.py )" +
                     std::to_string(port) + R"(","run_in_background":true}})");
    ASSERT_TRUE(testing_support::eventually([&] { return testing_support::loopback_listening(port); },
                                            std::chrono::seconds(10)));
    ASSERT_TRUE(testing_support::eventually(
        [&] { return d_->process().stderr_text().find("preview launch recorded") != std::string::npos; },
        std::chrono::seconds(15)));
  }
  // The next "result" frame of the request.
  std::string result_of(const std::string& request_id) {
    for (;;) {
      auto m = peer_->next(std::chrono::seconds(30));
      if (!m || m->kind != testing_support::FakeWsPeer::Message::Text) return "none";
      if (m->data.find(R"("type":"result")") != std::string::npos &&
          m->data.find(R"("request_id":")" + request_id + "\"") != std::string::npos) {
        return m->data;
      }
    }
  }

  TempDir tmp_;
  FakeServer server_;
  std::map<std::string, std::string> env_;  // more environment for the binary, set before open()
  std::string welcome_ = R"({"type":"welcome"})";  // the runner's welcome, set before open()
  // A program that runs the helper (setpriv) and its arguments, the helper's path among them,
  // and the user its pipes belong to (-1: this process's).
  std::string wrapper_;
  std::vector<std::string> wrapper_args_;
  int pipe_owner_ = -1;
  fs::path home_ = tmp_.path() / "home";
  fs::path work_ = home_ / "work";
  std::unique_ptr<Desktop> d_;
  std::shared_ptr<testing_support::FakeWsPeer> peer_;
};

}  // namespace channel_e2e
