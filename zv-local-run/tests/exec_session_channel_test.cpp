// A session's requests end to end: the fake server as the cloud runner on an exec channel
// connection, the session behind it with the login shell /bin/sh; refusals, results, cancels,
// replay after a reconnect, interrupted requests and the dispatch gate.

#include "exec_channel_support.h"
#include "local_exec/channel/once.h"
#include "local_exec/exec/executor.h"
#include "local_exec/session/exec_session_port.h"

namespace exec_channel_test {
namespace {

namespace fs = std::filesystem;
using channel::ChannelEnd;
using local_exec::ExecSession;
using testing_support::eventually;
using testing_support::FakeWsPeer;

// Each connect() runs one channel::once against the fake server, while exec_ and port_ live as
// long as the fixture. That is what lets a test drop a connection, make another, and ask it about
// the requests of the first.
class SessionOverChannel : public ChannelFixture {
 protected:
  SessionOverChannel() {
    // The tests compare the cwd in a result with root_.string(). The executor reports a resolved
    // path, so a symlink in the temp directory's path has to be resolved here too.
    root_ = fs::canonical(work_.path());
    local_exec::ExecLimits limits;
    limits.kill_grace = 200ms;
    executor_ = local_exec::Executor::create(*local_exec::Roots::create({root_}), "/bin/sh",
                                             {{"PATH", "/usr/bin:/bin"}}, limits);
    exec_ = ExecSession::create("s1", executor_, std::nullopt, 600s, clock_);
    port_ = std::make_shared<local_exec::ExecSessionPort>(exec_);
  }
  ~SessionOverChannel() override {
    // The order matters: the connection is stopped first, then the file go ends the shell loops
    // that wait for it, and the last line waits until no request runs before the members and the
    // temp directory are destroyed. f_ is not valid if no connection was made or drop() has
    // already taken its result.
    stop_.cancel();
    if (f_.valid()) f_.wait_for(5s);
    testing_support::write_file(root_ / "go");
    EXPECT_TRUE(eventually([&] { return exec_->running() == 0; }));
  }

  // A new connection up to the welcome; the previous one must have ended.
  std::shared_ptr<FakeWsPeer> connect(std::string welcome, std::string open_extra = {}) {
    answer_open(std::move(open_extra));
    // Runs in the background because this thread plays the server: it reads the ticket, then the
    // hello, and then sends the welcome. The future is kept in f_ so that drop() and the
    // destructor can wait for the connection's end.
    f_ = rt::spawn_future(channel::once(remote(), port_, config_, opt_, stop_, slots_));
    auto peer = server_.next_ws();
    EXPECT_TRUE(peer);
    if (!peer) return nullptr;
    EXPECT_EQ(next_text(*peer), R"({"ticket":"tk-1"})");
    EXPECT_NE(next_text(*peer).find(R"("type":"hello")"), std::string::npos);
    peer->send_text(std::move(welcome));
    EXPECT_TRUE(eventually([&] { return exec_->state().first == ChannelState::Connected; }));
    return peer;
  }
  void drop(FakeWsPeer& peer) {
    peer.close(4000, "gone");
    ASSERT_EQ(f_.wait_for(5s), std::future_status::ready);
    f_.get();
  }

  testing_support::TempDir work_;
  fs::path root_;
  std::shared_ptr<local_exec::Executor> executor_;
  std::shared_ptr<ExecSession> exec_;
  std::shared_ptr<local_exec::ExecSessionPort> port_;
  rt::CancelToken stop_;
  std::shared_ptr<channel::EndSlots> slots_ = std::make_shared<channel::EndSlots>();
  std::future<ChannelEnd> f_;
};

TEST_F(SessionOverChannel, RefusalsResultsRepeatsAndCancels) {
  auto peer = connect(R"({"type":"welcome"})");
  ASSERT_TRUE(peer);
  peer->send_text(R"({"type":"request","op":"exec","args":{"command":"true"}})");
  EXPECT_EQ(next_text(*peer), R"({"type":"error","error":{"code":"protocol","message":"request 缺少 request_id"}})");

  // Op names are matched by case, so Exec is refused. The refusal is stored under r1 like a
  // result: the next request with that id, though its op is valid, gets the same bytes back.
  peer->send_text(R"({"type":"request","request_id":"r1","op":"Exec","args":{"command":"true"}})");
  const std::string unsupported = next_text(*peer);
  EXPECT_EQ(unsupported,
            R"({"type":"result","request_id":"r1","ok":false,"error":{"code":"protocol","message":"不支持的操作：Exec"},"duration_ms":0})");
  peer->send_text(R"({"type":"request","request_id":"r1","op":"exec","args":{"command":"true"}})");
  EXPECT_EQ(next_text(*peer), unsupported);

  peer->send_text(R"({"type":"request","request_id":"r2","op":"exec","args":{"command":"printf hi; exit 3"}})");
  EXPECT_EQ(next_text(*peer), R"({"type":"output","request_id":"r2","stream":"stdout","seq":0,"data":"hi"})");
  // A command that exits with 3 is still ok:true: ok says that the op was carried out, exit_code
  // how the command ended. The text already sent as output is repeated whole in stdout.
  EXPECT_EQ(next_text(*peer), R"({"type":"result","request_id":"r2","ok":true,"exit_code":3,"stdout":"hi","stderr":"",)"
                              R"("timed_out":false,"truncated":false,"duration_ms":0,"cwd":")" + root_.string() + R"("})");

  // A cancel wins even though the command itself ends normally afterwards.
  peer->send_text(R"({"type":"request","request_id":"r3","op":"exec","args":{"command":"while [ ! -e go ]; do sleep 0.05; done"}})");
  ASSERT_TRUE(eventually([&] { return exec_->running() == 1; }));
  peer->send_text(R"({"type":"cancel","request_id":"r3"})");
  EXPECT_EQ(next_text(*peer),
            R"({"type":"result","request_id":"r3","ok":false,"error":{"code":"cancelled","message":"已取消"},"duration_ms":0})");
}

TEST_F(SessionOverChannel, ResumedRequestIsReplayedFromTheServersLastSeq) {
  auto peer = connect(R"({"type":"welcome","resume_requests":true})");
  ASSERT_TRUE(peer);
  peer->send_text(
      R"({"type":"request","request_id":"r1","op":"exec","args":{"command":"for i in 0 1 2 3 4 5; do echo $i; sleep 0.2; done; while [ ! -e go ]; do sleep 0.05; done; echo end"}})");
  std::vector<std::string> outputs;
  while (outputs.empty() || outputs.back().find(R"("data":"5\n")") == std::string::npos) {
    std::string t = next_text(*peer);
    ASSERT_NE(t.find(R"("type":"output")"), std::string::npos) << t;
    outputs.push_back(t);
  }
  ASSERT_GE(outputs.size(), 5u) << "each line arrived as its own chunk";
  drop(*peer);
  EXPECT_EQ(exec_->running(), 1u) << "a resumable request outlives its connection";

  peer = connect(R"({"type":"welcome","resume_requests":true})");
  ASSERT_TRUE(peer);
  // The seq given is the last one the server holds, so the replay begins one after it: with 3 and
  // six stored frames, seq 4 and 5 come back, byte for byte as they were first sent.
  peer->send_text(R"({"type":"query","request_ids":["r1"],"last_seqs":{"r1":3}})");
  EXPECT_EQ(next_text(*peer), R"({"type":"request_state","request_id":"r1","status":"running"})");
  for (std::size_t seq = 4; seq < outputs.size(); ++seq) EXPECT_EQ(next_text(*peer), outputs[seq]);

  testing_support::write_file(root_ / "go");
  EXPECT_EQ(next_text(*peer), R"({"type":"output","request_id":"r1","stream":"stdout","seq":)" +
                                  std::to_string(outputs.size()) + R"(,"data":"end\n"})");
  const std::string result = next_text(*peer);
  EXPECT_NE(result.find(R"("type":"result","request_id":"r1","ok":true,"exit_code":0)"), std::string::npos) << result;
  // Finished, it replays past the seq the server holds, then the same result.
  peer->send_text(R"({"type":"query","request_ids":["r1"],"last_seqs":{"r1":)" + std::to_string(outputs.size() - 1) + "}}");
  // The query named outputs.size() - 1, which is 5 for six frames, so seq 6 alone is replayed
  // between the state and the result.
  EXPECT_EQ(next_text(*peer), R"({"type":"request_state","request_id":"r1","status":"done"})");
  EXPECT_EQ(next_text(*peer), R"({"type":"output","request_id":"r1","stream":"stdout","seq":)" +
                                  std::to_string(outputs.size()) + R"(,"data":"end\n"})");
  EXPECT_EQ(next_text(*peer), result);
}

TEST_F(SessionOverChannel, WithoutResumeALostConnectionInterrupts) {
  auto peer = connect(R"({"type":"welcome"})");
  ASSERT_TRUE(peer);
  peer->send_text(R"({"type":"request","request_id":"r1","op":"exec","args":{"command":"while [ ! -e go ]; do sleep 0.05; done"}})");
  ASSERT_TRUE(eventually([&] { return exec_->running() == 1; }));
  // Nothing has written go, so the loop cannot end by itself; running() falls to 0 because the
  // lost connection stopped the request.
  drop(*peer);
  ASSERT_TRUE(eventually([&] { return exec_->running() == 0; }));

  peer = connect(R"({"type":"welcome"})");
  ASSERT_TRUE(peer);
  peer->send_text(R"({"type":"query","request_ids":["r1"]})");
  EXPECT_EQ(next_text(*peer), R"({"type":"request_state","request_id":"r1","status":"done"})")
      << "the stored result was not sent unasked";
  EXPECT_EQ(next_text(*peer),
            R"({"type":"result","request_id":"r1","ok":false,"error":{"code":"interrupted","message":"连接断开，请求未完成（不会重放）"},"duration_ms":0})");
}

TEST_F(SessionOverChannel, DispatchChannelRunsReadsOnly) {
  testing_support::write_file(root_ / "a.txt", "alpha\n");
  // config_ is handed to channel::once inside connect(), so roles and protocols have to be set
  // before that call.
  config_.roles = {"dispatch"};
  config_.supported_protocols = {"zv-exec/1", "zv-exec/2"};
  auto peer = connect(R"({"type":"welcome","protocol":"zv-exec/2"})");
  ASSERT_TRUE(peer);
  peer->send_text(R"({"type":"request","request_id":"r1","op":"exec","args":{"command":"touch made"}})");
  // This refusal has a reason and no duration_ms, unlike the session's own results, and the check
  // for the file made below shows that the command was not run.
  EXPECT_EQ(next_text(*peer),
            R"({"type":"result","request_id":"r1","ok":false,"error":{"code":"denied","message":"无人值守的云端会话在这台机器上只能读取文件","reason":"unattended_readonly"}})");
  for (std::string_view op : {"glob", "grep"}) {
    // The op's name serves as the request id. Only ok is checked: no file name here matches alpha,
    // and a search that finds nothing still succeeds.
    peer->send_text(R"({"type":"request","request_id":")" + std::string(op) + R"(","op":")" + std::string(op) +
                    R"(","args":{"pattern":"alpha"}})");
    std::string t = next_text(*peer);
    EXPECT_NE(t.find(R"("ok":true)"), std::string::npos) << t;
  }
  peer->send_text(R"({"type":"request","request_id":"r2","op":"read","args":{"file_path":"a.txt"}})");
  std::string t = next_text(*peer);
  while (t.find(R"("type":"output")") != std::string::npos) t = next_text(*peer);
  EXPECT_NE(t.find(R"("request_id":"r2","ok":true)"), std::string::npos) << t;
  EXPECT_FALSE(fs::exists(root_ / "made"));
  drop(*peer);

  // The second open answer turns dispatch off in the policy. exec_enabled stays true, yet even a
  // read is refused, and with a different reason from the read-only refusal above.
  peer = connect(R"({"type":"welcome","protocol":"zv-exec/2"})",
                 R"(,"exec_policy":{"exec_enabled":true,"dispatch_enabled":false})");
  ASSERT_TRUE(peer);
  peer->send_text(R"({"type":"request","request_id":"r3","op":"read","args":{"file_path":"a.txt"}})");
  EXPECT_EQ(next_text(*peer),
            R"({"type":"result","request_id":"r3","ok":false,"error":{"code":"denied","message":"这台机器已关闭云端会话调度","reason":"dispatch_disabled"}})");
}

}  // namespace
}  // namespace exec_channel_test
