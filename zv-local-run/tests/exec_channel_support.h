// A recording stand-in for the session an exec channel carries, and a fixture with the fake
// server as zorvick and cloud runner, a signed-in client and a channel log folder.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "eventually.h"
#include "fake_server.h"
#include "json/parse.h"
#include "json/write.h"
#include "local_exec/channel/channel_session.h"
#include "local_exec/channel/gate.h"
#include "local_exec/channel/remote.h"
#include "local_exec/policy/remote_confirm.h"
#include "rt/runtime.h"
#include "store/store.h"
#include "temp_dir.h"
#include "zorvick/client.h"

namespace exec_channel_test {

using namespace std::chrono_literals;
using local_exec::ChannelState;

// The mutex m guards the frames, the state, the host stop and the recorded lists, since the
// channel runs on runtime threads while the test reads. interrupts, kills, rejections, away and
// stopped_by_cancel_ are atomics and are touched without it.
class FakeSession final : public channel::ChannelSession {
 public:
  explicit FakeSession(std::string id) : id_(std::move(id)) {}

  const std::string& session_id() const override { return id_; }
  // Takes over the frames of the new connection in place of the earlier ones. The ids it returns
  // start at 1 and rise by one, so they also count the attaches.
  std::uint64_t attach_with(channel::Frames frames, const channel::ResumeTerms& terms) override {
    std::lock_guard lock(m);
    frames_ = std::move(frames);
    // The parameter hides the member of the same name, hence this->.
    this->terms = terms;
    return ++attaches;
  }
  // Resets the frames whatever id comes in; the id is only recorded, for a test to compare with
  // what attach_with returned.
  void detach(std::uint64_t id) override {
    std::lock_guard lock(m);
    detached.push_back(id);
    frames_.reset();
  }
  // Keeps the frame as JSON text and runs nothing, so a reply goes out only when the test calls
  // send().
  void on_request(const json::Value& frame) override {
    std::lock_guard lock(m);
    requests.push_back(json::to_string(frame));
  }
  std::size_t on_query(const json::Value&) override { return 2; }
  bool cancel(const std::string& id) override {
    std::lock_guard lock(m);
    cancels.push_back(id);
    return false;
  }
  void interrupt_running() override { ++interrupts; }
  void kill_all_background() override { ++kills; }
  // states keeps each state in order, so a test can still find one that was soon replaced. The
  // retry info is ignored.
  void set_state_with(ChannelState s, std::optional<std::string> reason,
                      std::optional<local_exec::RetryInfo>) override {
    std::lock_guard lock(m);
    state_ = {s, std::move(reason)};
    states.push_back(state_);
  }
  std::pair<ChannelState, std::optional<std::string>> state() const override {
    std::lock_guard lock(m);
    return state_;
  }
  channel::PolicyHook policy_hook() const override { return hook; }
  void set_policy_hook(channel::PolicyHook h) override { hook = std::move(h); }
  void set_applied_policy(local_exec::ExecPolicy p) override { applied = std::move(p); }
  local_exec::PolicyOffer on_policy_changed(const local_exec::ExecPolicy&) override {
    return local_exec::PolicyOffer::Unchanged;
  }
  // Returns the gate the test has put in the field, whatever the arguments.
  channel::RequestGate make_gate(const std::vector<std::string>&, const std::optional<std::vector<std::string>>&,
                                 bool) override {
    return gate;
  }
  void rejected(const json::Value&, const json::Value&) override { ++rejections; }
  std::shared_ptr<local_exec::RemoteConfirms> confirms() const override { return confirms_; }
  std::shared_ptr<channel::McpPort> mcp() const override { return mcp_; }
  void set_mcp(std::shared_ptr<channel::McpPort> host) override { mcp_ = std::move(host); }
  std::optional<std::string> host_stop() const override {
    std::lock_guard lock(m);
    return host_stop_;
  }
  void set_host_stop(std::string r) override {
    std::lock_guard lock(m);
    host_stop_ = std::move(r);
  }
  bool going_away() const override { return away; }
  void mark_stopped_by_cancel() override { stopped_by_cancel_ = true; }
  bool stopped_by_cancel() const override { return stopped_by_cancel_; }
  rt::Watch<std::uint64_t>& reconnect_requests() override { return reconnects_; }
  // Returned by reference, so that a test can raise the same counter the loop watches.
  rt::Watch<std::uint64_t>& kicks() override { return kicks_; }

  // Output as the session's request tasks would send it.
  bool send(std::string text) {
    // The lock keeps attach_with and detach from replacing the frames during the send.
    std::lock_guard lock(m);
    return frames_.send(std::move(text));
  }
  std::vector<std::string> request_list() {
    // Gives a copy, so the caller can go through it without the lock while more requests arrive.
    std::lock_guard lock(m);
    return requests;
  }
  std::optional<std::string> reason() const { return state().second; }

  // Mutable because the const readers state() and host_stop() lock it as well.
  mutable std::mutex m;
  std::vector<std::string> requests;
  std::vector<std::string> cancels;
  std::vector<std::uint64_t> detached;
  std::vector<std::pair<ChannelState, std::optional<std::string>>> states;
  channel::ResumeTerms terms;
  std::uint64_t attaches = 0;
  std::atomic<int> interrupts{0}, kills{0}, rejections{0};
  channel::PolicyHook hook;
  std::optional<local_exec::ExecPolicy> applied;
  channel::RequestGate gate;
  std::shared_ptr<channel::McpPort> mcp_;
  std::shared_ptr<local_exec::RemoteConfirms> confirms_ = std::make_shared<local_exec::RemoteConfirms>();
  std::atomic<bool> away{false};

 private:
  std::string id_;
  channel::Frames frames_;
  std::pair<ChannelState, std::optional<std::string>> state_{ChannelState::Connecting, std::nullopt};
  std::optional<std::string> host_stop_;
  std::atomic<bool> stopped_by_cancel_{false};
  rt::Watch<std::uint64_t> reconnects_{0};
  rt::Watch<std::uint64_t> kicks_{0};
};

class ChannelFixture : public ::testing::Test {
 protected:
  // The order matters: the store has to exist before the client that is given it, and the client
  // before the credentials are set on it.
  ChannelFixture() : rt_(2, 1) {
    rt_.start();
    store_ = std::make_shared<store::SharedStore>(std::move(*store::Store::memory()));
    zorvick_ = std::make_shared<zorvick::Zorvick>(zorvick::Config::create(server_.base_url(), std::nullopt), store_);
    // One hour ahead in milliseconds, so that the token does not run out during a test.
    std::uint64_t far = zorvick::now_ms() + 3'600'000;
    EXPECT_TRUE(rt::block_on(zorvick_->set_credentials("tok", far, std::string("u7"))));
    // log_lines() reads this same folder; the two paths must stay equal.
    opt_.log_dir = dir_.path() / "logs";
    opt_.clock = clock_;
    // Fixed jitter makes the pauses exact, so tests can compare them to the millisecond.
    opt_.rand01 = [] { return 0.5; };
    // The same id as session_ and the default path in answer_open(); a test that changes one has
    // to change the others.
    config_.session_id = "s1";
    config_.device_id = "d1";
    config_.roots = {"/w"};
    config_.cwd = "/w";
    config_.os = "linux";
    config_.shell = "/bin/zsh";
    config_.helper_version = "0.1.0+0150";
  }

  // The open answer that sends the channel to the fake server's WebSocket.
  void answer_open(std::string extra = {}, std::string session = "s1") {
    server_.push("POST", "/v1/sessions/" + session + "/local-exec:channel",
                 testing_support::Reply::json(
                     200, R"({"channel_url":")" + server_.ws_url("/exec") + R"(","ticket":"tk-1")" + extra + "}"));
  }
  std::shared_ptr<channel::ExecRemote> remote() {
    return std::make_shared<channel::ZvExecRemote>(zorvick_, roles_, machine_);
  }
  // The channel log's lines, all days.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code overload a missing folder gives no entries instead of throwing, so the
    // list is empty until the channel first logs. Lines keep their order within a file, but the
    // order of the files is unspecified.
    for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "logs", ec)) {
      std::ifstream in(e.path());
      for (std::string l; std::getline(in, l);) out.push_back(l);
    }
    return out;
  }
  // Looks once and does not wait. Call it when the line must already be there, for example after
  // the loop's future is ready, or poll it with eventually().
  bool logged(std::string_view needle) const {
    for (const auto& l : log_lines()) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  std::size_t log_count(std::string_view needle) const {
    std::size_t n = 0;
    // Adds 0 or 1 per line, so a line that holds the text twice counts once.
    for (const auto& l : log_lines()) n += l.find(needle) != std::string::npos;
    return n;
  }
  // The next text from the helper, skipping its keepalive pings.
  std::string next_text(testing_support::FakeWsPeer& peer, std::chrono::milliseconds limit = 5s) {
    for (;;) {
      auto m = peer.next(limit);
      if (!m) return "<none>";
      if (m->kind == testing_support::FakeWsPeer::Message::Closed) {
        return "<closed " + std::to_string(m->close_code) + " " + m->data + ">";
      }
      // Matches by prefix, so it depends on the type being the first key of the ping.
      if (m->data.starts_with(R"({"type":"ping")")) continue;
      return m->data;
    }
  }
  // The runner's end of the next WebSocket, past its ticket; gives the hello too.
  std::shared_ptr<testing_support::FakeWsPeer> peer_past_hello(std::string* hello = nullptr) {
    // Sends no welcome, so the test decides how the handshake goes on. The first text is the
    // ticket and is dropped; the second is the hello, copied out if the caller gave a string.
    auto peer = server_.next_ws();
    EXPECT_TRUE(peer);
    if (!peer) return peer;
    next_text(*peer);
    std::string h = next_text(*peer);
    if (hello) *hello = h;
    return peer;
  }
  // The runner's end of the channel's next WebSocket, past its ticket and hello; with a
  // welcome, once the session stands connected.
  std::shared_ptr<testing_support::FakeWsPeer> accept_channel(FakeSession& session,
                                                               std::optional<std::string> welcome) {
    auto peer = server_.next_ws();
    EXPECT_TRUE(peer);
    if (!peer) return peer;
    // Ticket first, then hello: both must be read, or the test's next next_text() would return one
    // of them.
    next_text(*peer);
    next_text(*peer);
    if (welcome) {
      peer->send_text(*welcome);
      // Without this wait a close or clock step by the test could come before the channel has
      // handled the welcome.
      EXPECT_TRUE(testing_support::eventually([&] { return session.state().first == ChannelState::Connected; }));
    }
    return peer;
  }
  // Moves the channel's clock in steps, letting its ticker run between them.
  // Moves the manual clock on in steps. Each step waits for the sleepers it woke to sleep again:
  // a sleep begun after the next step would be measured from the later time and the task would
  // fall behind the clock on a slow machine. A task that ended instead costs one short wait.
  void advance(std::chrono::milliseconds total, std::chrono::milliseconds step = 500ms) {
    // Whole steps only, so the total is rounded up: 1200 ms in steps of 500 ms moves the clock by
    // 1500 ms.
    for (auto done = 0ms; done < total; done += step) {
      // Counted before the step, because the step wakes sleepers and lowers the number.
      const std::size_t asleep = clock_->sleepers();
      clock_->advance(step);
      testing_support::eventually([&] { return clock_->sleepers() >= asleep; }, 200ms);
    }
  }

  testing_support::FakeServer server_;
  testing_support::TempDir dir_;
  // Members are destroyed in reverse order, so the runtime goes before the log folder and the fake
  // server declared above it.
  rt::Runtime rt_;
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  std::shared_ptr<store::SharedStore> store_;
  std::shared_ptr<zorvick::Zorvick> zorvick_;
  std::shared_ptr<channel::RolesTable> roles_ = std::make_shared<channel::RolesTable>();
  std::shared_ptr<channel::MachineIdSlot> machine_ = std::make_shared<channel::MachineIdSlot>();
  channel::ChannelOptions opt_;
  channel::ChannelConfig config_;
  std::shared_ptr<FakeSession> session_ = std::make_shared<FakeSession>("s1");
};

}  // namespace exec_channel_test
