// One exec channel connection against the fake server's WebSocket as cloud runner: what it
// sends, how it serves frames before and after the welcome, and every way it ends.

#include "device_mux/device_mux.h"
#include "exec_channel_support.h"
#include "local_exec/channel/hello_frame.h"
#include "local_exec/channel/once.h"
#include "protocol_frames.h"

namespace exec_channel_test {
namespace {

using channel::ChannelEnd;
using testing_support::FakeWsPeer;

// Each test plays the cloud runner. connect() queues the open answer, starts channel::once through
// run(), reads the ticket and the hello, and hands back the runner's end. welcome() then brings
// the session to Connected, and end_of() collects how the run ended. session_, slots_ and the
// manual clock are shared by all runs within a test, so a second connect() goes on from the state
// the first one left.
class ExecChannelConn : public ChannelFixture {
 protected:
  // The arguments are evaluated here, so a test that needs another config_, opt_, session_ or
  // stop_ sets it before calling run() or connect().
  std::future<ChannelEnd> run() {
    return rt::spawn_future(channel::once(remote(), session_, config_, opt_, stop_, slots_));
  }
  // Opens, checks ticket and hello, and gives the runner's end of the WebSocket.
  std::shared_ptr<FakeWsPeer> connect(std::future<ChannelEnd>& f, std::string extra = {}) {
    // The open answer has to be queued before run(), because the channel asks for it first. extra
    // is raw JSON spliced into that answer, hence the leading comma in what tests pass, as in
    // ,"standby":"needs_folder".
    answer_open(std::move(extra));
    f = run();
    auto peer = server_.next_ws();
    // ASSERT macros return without a value and cannot stand in a function that returns one, so a
    // missing peer becomes nullptr and callers assert on it.
    EXPECT_TRUE(peer);
    if (!peer) return nullptr;
    EXPECT_EQ(next_text(*peer), R"({"ticket":"tk-1"})");
    // The hello can differ from config_ when the session's hook replaces the roots; such a test
    // puts the changed config in expected_hello_ first.
    EXPECT_EQ(next_text(*peer), hello_frame::hello_frame(expected_hello_ ? *expected_hello_ : config_));
    // The channel's timer is asleep, so its time limits count from where the clock stands now.
    EXPECT_TRUE(testing_support::eventually([&] { return clock_->sleepers() >= 1; }));
    return peer;
  }
  // Waits for the state rather than for a frame, since the helper sends no answer to a welcome.
  // Frames sent before Connected would be treated as early ones.
  void welcome(FakeWsPeer& peer, std::string text = R"({"type":"welcome"})") {
    peer.send_text(std::move(text));
    ASSERT_TRUE(testing_support::eventually([&] { return session_->state().first == ChannelState::Connected; }));
  }
  // get() empties the future, so this is called once per run; reconnecting assigns a new future to
  // the same variable.
  ChannelEnd end_of(std::future<ChannelEnd>& f) {
    EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
    return f.get();
  }

  // Ends the run when cancelled. A test that connects again after cancelling assigns a fresh
  // token.
  rt::CancelToken stop_;
  // What a run leaves beside its ChannelEnd: the close code, or the error of a refused open. Tests
  // read it once end_of() has returned.
  std::shared_ptr<channel::EndSlots> slots_ = std::make_shared<channel::EndSlots>();
  std::optional<channel::ChannelConfig> expected_hello_;  // the config when none
};

TEST_F(ExecChannelConn, ServesFramesAfterTheWelcome) {
  // The hook turns the policy into roots. It gives /p only when exec_enabled is set, so /p in the
  // hello shows that the policy was applied before the hello was built.
  session_->hook = [](const local_exec::ExecPolicy& p) {
    return p.exec_enabled ? std::vector<std::string>{"/p"} : std::vector<std::string>{};
  };
  // A value returned here is sent as the answer and the request goes no further; nullopt lets it
  // through to the session. Of the two requests below, w is answered by the gate and r1 lands in
  // request_list().
  session_->gate = [](const json::Value& req) -> std::optional<json::Value> {
    if (req.find("op")->as_string() != "write") return std::nullopt;
    return *json::parse(R"({"type":"result","request_id":"w","ok":false,"error":{"code":"denied"}})");
  };
  channel::ChannelConfig hello = config_;
  hello.roots = {"/p"};
  expected_hello_ = hello;
  std::future<ChannelEnd> f;
  auto peer = connect(f);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->handshake().header("User-Agent"), "tandrel/0.1.0+0150");
  EXPECT_EQ(peer->handshake().header("Authorization"), "Bearer tok");
  ASSERT_TRUE(session_->applied);
  EXPECT_TRUE(session_->applied->exec_enabled);

  // Before the welcome: pings are answered, requests and queries dropped.
  peer->send_text(R"({"type":"request","request_id":"early","op":"read"})");
  peer->send_text(R"({"type":"query","request_ids":["a"]})");
  peer->send_text(R"({"type":"ping","t":-7})");
  EXPECT_EQ(next_text(*peer), R"({"type":"pong","t":-7})");
  // A t that is not an integer is answered with 0 instead of leaving the ping unanswered.
  peer->send_text(R"({"type":"ping","t":"x"})");
  EXPECT_EQ(next_text(*peer), R"({"type":"pong","t":0})");
  // Neither text that is not JSON nor a type that is not a string ends the connection: the welcome
  // below is still served.
  peer->send_text("not json");
  peer->send_text(R"({"type":7})");

  welcome(*peer, R"({"type":"welcome","protocol":"zv-exec/2","retain_ms":700000,"resume_requests":true,"remote_confirm":true})");
  // 700,000 ms is above the ten-minute minimum that the welcome readings keep, so it is taken as
  // sent.
  EXPECT_EQ(session_->terms, (channel::ResumeTerms{700'000ms, true}));
  EXPECT_TRUE(session_->confirms_->enabled());
  peer->send_text(R"({"type":"welcome","resume_requests":false})");  // a second welcome changes nothing
  peer->send_text(R"({"type":"request","request_id":"r1","op":"read"})");
  peer->send_text(R"({"type":"request","request_id":"w","op":"write"})");
  // r1 went to the session, which sends nothing by itself, so the first frame back is the refusal
  // of w.
  EXPECT_EQ(next_text(*peer), R"({"type":"result","request_id":"w","ok":false,"error":{"code":"denied"}})");
  peer->send_text(R"({"type":"query","request_ids":["r1","x"]})");
  // A cancel that names no request is still passed on, with an empty id, which is why cancels
  // holds one empty string below.
  peer->send_text(R"({"type":"cancel"})");
  peer->send_text(R"({"type":"mcp_open","stream_id":"m1"})");
  EXPECT_EQ(next_text(*peer),
            R"({"type":"mcp_error","stream_id":"m1","reason":"helper_outdated","message":"这台机器的 helper 不支持 MCP 桥接"})");
  // The cancel produces no frame to wait for, so the session's own list is polled.
  ASSERT_TRUE(testing_support::eventually([&] { return session_->cancels.size() == 1; }));
  EXPECT_EQ(session_->request_list(), std::vector<std::string>{R"({"type":"request","request_id":"r1","op":"read"})"});
  EXPECT_EQ(session_->cancels, std::vector<std::string>{""});
  EXPECT_EQ(session_->rejections, 1);
  ASSERT_TRUE(session_->send(R"({"type":"output","request_id":"r1","stream":"stdout","seq":0,"data":"hi"})"));
  EXPECT_EQ(next_text(*peer), R"({"type":"output","request_id":"r1","stream":"stdout","seq":0,"data":"hi"})");

  // The close code decides the end and is also kept in slots_; the reason text shows up only in
  // the log line, not in the ChannelEnd.
  peer->close(4413, "another connection");
  EXPECT_EQ(end_of(f), ChannelEnd::stop("replaced"));
  EXPECT_EQ(slots_->take_close_code(), 4413);
  EXPECT_EQ(session_->detached, std::vector<std::uint64_t>{1});
  EXPECT_TRUE(logged("event=connected protocol=zv-exec/2 resume=on remote_confirm=on"));
  EXPECT_TRUE(logged("event=query requests=2"));
  EXPECT_TRUE(logged("event=disconnected close_code=4413 close_reason=another connection"));
}

TEST_F(ExecChannelConn, BurstOfFramesArrivesWholeAndInOrder) {
  std::future<ChannelEnd> f;
  auto peer = connect(f);
  ASSERT_TRUE(peer);
  welcome(*peer);
  // More frames and bytes than one write carries, queued faster than they can leave.
  const std::string pad(10'000, 'x');
  // Every seventh frame is padded, 43 of the 300, which makes about 430,000 bytes. Nothing is read
  // from the peer until all are queued, so each send() has to accept its frame without waiting for
  // the reader.
  constexpr int kFrames = 300;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(session_->send(R"({"type":"output","seq":)" + std::to_string(i) + R"(,"data":")" +
                               (i % 7 == 0 ? pad : std::string()) + R"("})"));
  }
  // The sequence number shows a lost, doubled or reordered frame at its index, and the data size
  // shows one that was cut or joined to its neighbour.
  for (int i = 0; i < kFrames; ++i) {
    auto v = json::parse(next_text(*peer));
    ASSERT_TRUE(v) << "frame " << i;
    ASSERT_EQ(json::to_string(*v->find("seq")), std::to_string(i));
    ASSERT_EQ(v->find("data")->as_string().size(), i % 7 == 0 ? pad.size() : 0u);
  }
  stop_.cancel();
  EXPECT_EQ(end_of(f), ChannelEnd::stop("revoked"));
}

TEST_F(ExecChannelConn, FramesStayWithinTheWelcomesBound) {
  std::future<ChannelEnd> f;
  auto peer = connect(f);
  ASSERT_TRUE(peer);
  welcome(*peer, R"({"type":"welcome","max_frame_bytes":4096})");
  // The first name fits in 4,096 bytes and the second, 5,000 bytes long, cannot, so a listing of
  // both can only be sent with one name.
  const std::string names = R"(["/w/a",")" + std::string(5'000, 'b') + R"("])";
  // Output over the bound answers no request by itself; the result after it still goes.
  ASSERT_TRUE(session_->send(R"({"type":"output","request_id":"r1","stream":"stdout","seq":0,"data":")" +
                             std::string(5'000, 'x') + R"("})"));
  // Cut to the names that fit, with truncated turned from false to true; ok and duration_ms stay
  // as they were.
  ASSERT_TRUE(session_->send(R"({"type":"result","request_id":"r1","ok":true,"files":)" + names +
                             R"(,"truncated":false,"duration_ms":3})"));
  // A long stdout is not shortened the way a file list is. The whole result is replaced by a
  // too_large failure that keeps the request id and duration, so r2 still gets an answer.
  ASSERT_TRUE(session_->send(R"({"type":"result","request_id":"r2","ok":true,"stdout":")" + std::string(5'000, 'y') +
                             R"(","duration_ms":4})"));
  ASSERT_TRUE(session_->send(R"({"type":"result","request_id":"r3","ok":true,"duration_ms":5})"));
  // The first frame to arrive is the result for r1, which shows that the output frame before it
  // was dropped and not merely delayed.
  EXPECT_EQ(next_text(*peer), R"({"type":"result","request_id":"r1","ok":true,"files":["/w/a"],"truncated":true,"duration_ms":3})");
  EXPECT_EQ(next_text(*peer),
            R"({"type":"result","request_id":"r2","ok":false,"error":{"code":"too_large","message":"结果超过单帧上限，无法发送"},"duration_ms":4})");
  EXPECT_EQ(next_text(*peer), R"({"type":"result","request_id":"r3","ok":true,"duration_ms":5})");
  // The connection goes on serving after frames were dropped, cut and replaced.
  peer->send_text(R"({"type":"ping","t":1})");
  EXPECT_EQ(next_text(*peer), R"({"type":"pong","t":1})");
  stop_.cancel();
  EXPECT_EQ(end_of(f), ChannelEnd::stop("revoked"));
}

TEST_F(ExecChannelConn, CloseCodesFromTheServer) {
  struct Case {
    std::uint16_t code;
    ChannelEnd end;
  };
  // The first five codes have an end of their own. 4000 stands for the rest: after a welcome, such
  // a close gives disconnected(true).
  const Case cases[] = {
      {4404, ChannelEnd::stop("session_gone")},
      {4412, ChannelEnd::stop("exec_site_changed")},
      {4409, ChannelEnd{ChannelEnd::ComputerNotRunning{}}},
      {1012, ChannelEnd{ChannelEnd::ServerRestart{}}},
      {1001, ChannelEnd{ChannelEnd::ServerRestart{}}},
      {4000, ChannelEnd::disconnected(true)},
  };
  // Each round opens a new connection against the same session and slots, so the close code read
  // at its end must be the one from this round.
  for (const Case& c : cases) {
    std::future<ChannelEnd> f;
    auto peer = connect(f);
    ASSERT_TRUE(peer);
    welcome(*peer);
    peer->close(c.code);
    EXPECT_EQ(end_of(f), c.end) << c.code;
    EXPECT_EQ(slots_->take_close_code(), c.code);
  }
}

TEST_F(ExecChannelConn, ErrorFramesEndWithARetry) {
  struct Case {
    const char* frame;
    ChannelEnd end;
  };
  // The wait is taken only when the code matches exactly: rate_limited with 2500 gives
  // retry(2'500), while the same frame in capitals, or one with no error object, gives a plain
  // retry.
  const Case cases[] = {
      {R"({"type":"error","error":{"code":"rate_limited","retry_after_ms":2500}})", ChannelEnd::retry(2'500)},
      {R"({"type":"error","error":{"code":"RATE_LIMITED","retry_after_ms":2500}})", ChannelEnd::retry()},
      {R"({"type":"error"})", ChannelEnd::retry()},
  };
  for (const Case& c : cases) {
    std::future<ChannelEnd> f;
    auto peer = connect(f);
    ASSERT_TRUE(peer);
    // The error frame comes in place of a welcome, so welcome() is not called and the state need
    // not reach Connected.
    peer->send_text(c.frame);
    // next_text() renders a close as its code and reason; the blank after 1000 is an empty reason.
    EXPECT_EQ(next_text(*peer), "<closed 1000 >") << c.frame;
    EXPECT_EQ(end_of(f), c.end) << c.frame;
  }
  EXPECT_TRUE(logged("event=disconnected error_frame=rate_limited"));
  // All three frames leave this log line, whatever their code, including the one without any.
  EXPECT_EQ(log_count("event=disconnected error_frame="), 3u);
}

TEST_F(ExecChannelConn, WelcomeTimeoutAndIdle) {
  std::future<ChannelEnd> f;
  auto peer = connect(f);
  ASSERT_TRUE(peer);
  // At 9.5 s the run still waits for its welcome. The next step brings the total to 12.5 s, past
  // the limit.
  advance(9'500ms);
  // The clock is manual but the channel runs on other threads, so a short real wait gives a wrong
  // early end the time to show.
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
  advance(3'000ms);
  EXPECT_EQ(next_text(*peer), "<closed 1000 >");
  EXPECT_EQ(end_of(f), ChannelEnd::retry());
  EXPECT_TRUE(logged("event=disconnected error=welcome_timeout"));

  // Welcomed, then nothing received for 30 s although the helper keeps pinging.
  peer = connect(f);
  ASSERT_TRUE(peer);
  welcome(*peer);
  // Control pings from the runner count as activity: 50 s with one every 10 s keep it open.
  for (std::size_t i = 1; i <= 5; ++i) {
    peer->ping();
    // Waiting for the pong makes sure the ping was received before the clock moves; otherwise the
    // 10 s could pass first and the activity would count too late.
    ASSERT_TRUE(testing_support::eventually([&] { return peer->pongs() == i; }));
    advance(10'000ms);
  }
  EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
  // Takes out what the helper sent during the 50 s, its own pings among them, so the read after
  // the next step sees a new one.
  while (peer->next(0ms)) {
  }
  // The last control ping came 10 s before this point, so this step makes 22.5 s of silence: still
  // open, and the helper pings.
  advance(12'500ms);
  auto ping = peer->next();
  ASSERT_TRUE(ping);
  EXPECT_TRUE(ping->data.starts_with(R"({"type":"ping","t":)")) << ping->data;
  // Silence is now 40.5 s. The helper's own ping did not restart the count, so the connection
  // closes as idle.
  advance(18'000ms);
  EXPECT_EQ(next_text(*peer), "<closed 1001 idle>");
  EXPECT_EQ(end_of(f), ChannelEnd::disconnected(true));
  EXPECT_TRUE(logged("event=disconnected error=idle_no_frames_30s"));
}

TEST_F(ExecChannelConn, RolesShapeWhatIsServed) {
  // Dispatch needs the second protocol word.
  config_.roles = {"dispatch"};
  std::future<ChannelEnd> f;
  auto peer = connect(f);
  ASSERT_TRUE(peer);
  // Sent directly instead of through welcome(), which would wait for Connected: a dispatch
  // connection closes itself when the welcome settles on zv-exec/1.
  peer->send_text(R"({"type":"welcome","protocol":"zv-exec/1"})");
  EXPECT_EQ(next_text(*peer), "<closed 1000 dispatch_needs_v2>");
  EXPECT_EQ(end_of(f), ChannelEnd{ChannelEnd::RuntimeOutdated{}});
  EXPECT_TRUE(logged("event=disconnected error=dispatch_needs_v2 protocol=zv-exec/1"));

  // An MCP-only connection refuses every request.
  config_.roles = {"mcp"};
  peer = connect(f);
  ASSERT_TRUE(peer);
  welcome(*peer, R"({"type":"welcome","protocol":"zv-exec/2"})");
  peer->send_text(R"({"type":"request","request_id":"r9","op":"exec"})");
  EXPECT_EQ(next_text(*peer),
            R"({"type":"result","request_id":"r9","ok":false,"error":{"code":"denied","message":"这条连接只承载 MCP 桥接，不执行工具"}})");
  // A request without an id is refused as well, with an empty request_id in the answer.
  peer->send_text(R"({"type":"request","op":"exec"})");
  EXPECT_EQ(next_text(*peer),
            R"({"type":"result","request_id":"","ok":false,"error":{"code":"denied","message":"这条连接只承载 MCP 桥接，不执行工具"}})");
  EXPECT_TRUE(session_->request_list().empty());
  peer->close(4000);
  EXPECT_EQ(end_of(f), ChannelEnd::disconnected(true));
}

TEST_F(ExecChannelConn, StandbyConnections) {
  config_.standby = "needs_folder";
  std::future<ChannelEnd> f;
  // config_.standby is the word asked for and the extra text is its echo in the open answer. Both
  // have to agree for the connection to go ahead.
  auto peer = connect(f, R"(,"standby":"needs_folder")");
  ASSERT_TRUE(peer);
  // Unlike an ordinary connection, which drops a request before the welcome, a standby one answers
  // with an error frame, and it stays open for the welcome that follows.
  peer->send_text(R"({"type":"request","request_id":"r1","op":"read"})");
  EXPECT_EQ(next_text(*peer),
            R"({"type":"error","error":{"code":"protocol","message":"standby connection does not accept requests"}})");
  welcome(*peer);
  EXPECT_TRUE(testing_support::eventually([&] { return logged("event=connected standby=needs_folder"); }));
  peer->send_text(R"({"type":"query","request_ids":["r1"]})");
  // The ping serves as a marker: its pong is the next frame, so the query before it was passed
  // over without an answer.
  peer->send_text(R"({"type":"ping","t":5})");
  EXPECT_EQ(next_text(*peer), R"({"type":"pong","t":5})");
  peer->close(4000);
  EXPECT_EQ(end_of(f), ChannelEnd::disconnected(true));
  // A standby connection reaches Connected without being attached to the session.
  EXPECT_EQ(session_->attaches, 0u);
  EXPECT_FALSE(logged("event=query"));

  // An answer that does not echo the standby word ends before any connection.
  answer_open(R"(,"standby":"other")");
  // run() is called directly because connect() would expect a WebSocket, and none is opened here.
  f = run();
  EXPECT_EQ(end_of(f), ChannelEnd::stop("standby_not_echoed"));
  EXPECT_FALSE(server_.next_ws(200ms));
  EXPECT_TRUE(logged("event=stopped reason=standby_not_echoed"));
}

TEST_F(ExecChannelConn, StopTokenClosesAtOnce) {
  struct Case {
    bool away;
    std::optional<std::string> host;
    const char* close;
    const char* reason;
  };
  // A plain cancel closes with 1000 and ends as revoked. With the session away and a host stop
  // set, the close is 1001, and the host's word is both the close reason and the stop reason.
  const Case cases[] = {
      {false, std::nullopt, "<closed 1000 revoked>", "revoked"},
      {true, "shutdown", "<closed 1001 shutdown>", "shutdown"},
  };
  for (const Case& c : cases) {
    // away and the host stop are kept in the session, so each case starts with a new one.
    session_ = std::make_shared<FakeSession>("s1");
    session_->away = c.away;
    if (c.host) session_->set_host_stop(*c.host);
    stop_ = rt::CancelToken();
    std::future<ChannelEnd> f;
    auto peer = connect(f);
    ASSERT_TRUE(peer);
    welcome(*peer);
    // Real time is measured because the manual clock stands still here: the close has to come from
    // the cancel itself, not from a timer.
    const auto t0 = std::chrono::steady_clock::now();
    stop_.cancel();
    EXPECT_EQ(next_text(*peer, 2s), c.close);
    EXPECT_EQ(end_of(f), ChannelEnd::stop(c.reason));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_TRUE(session_->stopped_by_cancel());
  }

  // A reconnect request closes the connection for a fresh one.
  session_ = std::make_shared<FakeSession>("s1");
  stop_ = rt::CancelToken();
  std::future<ChannelEnd> f;
  auto peer = connect(f);
  ASSERT_TRUE(peer);
  welcome(*peer);
  // Raising the counter is the request. The stop token stays untouched, so the run ends as
  // disconnected and not as a stop.
  session_->reconnect_requests().modify([](std::uint64_t& v) { ++v; });
  EXPECT_EQ(next_text(*peer), "<closed 1001 policy_changed>");
  EXPECT_EQ(end_of(f), ChannelEnd::disconnected(true));
}

TEST_F(ExecChannelConn, FailuresBeforeServing) {
  // A refused open leaves its error for the loop.
  server_.push("POST", "/v1/sessions/s1/local-exec:channel",
               testing_support::Reply::json(409, R"({"code":"CONFLICT","details":{"reason":"exec_disabled"}})"));
  // No WebSocket is awaited: the refused open already ends the run, and the reason from the
  // answer's details becomes the stop reason.
  auto f = run();
  EXPECT_EQ(end_of(f), ChannelEnd::stop("exec_disabled"));
  auto err = slots_->take_open_error();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->status, 409);
  EXPECT_TRUE(logged("event=open_refused code=CONFLICT status=409 kind=- reason=exec_disabled message=\"\""));

  // A refused handshake.
  server_.on("GET", "/exec", testing_support::Reply::json(401, "{}"));
  answer_open();
  f = run();
  EXPECT_EQ(end_of(f), ChannelEnd::retry());
  EXPECT_TRUE(logged("event=connect_failed http=401"));
  EXPECT_FALSE(slots_->take_open_error());
}


// The channel as a stream of the device link when the open answer names a gateway address.
class LinkRemote final : public device_mux::DeviceMuxRemote {
 public:
  explicit LinkRemote(std::string url) : url_(std::move(url)) {}
  // Only the interactive address is given, so the link that the test waits for is the interactive
  // one.
  boost::asio::awaitable<std::expected<devices::DeviceChannels, std::string>> channels() override {
    devices::DeviceChannels c;
    c.interactive_url = url_;
    co_return c;
  }
  boost::asio::awaitable<std::optional<std::string>> token() override { co_return "tok"; }

 private:
  std::string url_;
};

// Splits a link message into stream id and payload. The id is the first four bytes, highest first,
// so 00 00 01 02 gives 258; the payload starts after the eight-byte header. A message shorter than
// that makes at() or substr() throw.
std::pair<std::uint32_t, std::string> mux_parse(const std::string& m) {
  // Through unsigned char first, because a plain char may be signed and a byte of 0x80 would then
  // widen to 0xFFFFFF80 and spoil the id.
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(m.at(i))); };
  return {(b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3), m.substr(8)};
}

TEST_F(ExecChannelConn, RidesTheDeviceLink) {
  device_mux::MuxEnv env;
  // The lookup finds no variable, so proxy settings in the environment of the machine running the
  // test do not reach the link.
  env.resolver = std::make_shared<const proxy::Resolver>(
      proxy::Resolver::from_sources([](std::string_view) { return std::optional<std::string>(); }, std::nullopt));
  auto mux = device_mux::DeviceMux::start(std::make_shared<LinkRemote>(server_.base_url() + "/gw/i"),
                                          device_mux::MuxOptions::defaults(), env);
  auto link = server_.next_ws();
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->next());  // the link's own hello
  // The link counts as up only after this answer; the channel is started once that state is seen.
  link->send_text(R"({"conn_id":"c1"})");
  ASSERT_TRUE(testing_support::eventually(
      [&] { return mux->state(device_mux::LinkKind::Interactive) == device_mux::LinkState::up(); }));
  opt_.device_mux = mux;
  auto next_binary = [&] {
    for (;;) {
      auto m = link->next();
      if (!m || m->kind != FakeWsPeer::Message::Binary) return std::pair<std::uint32_t, std::string>{0, "<none>"};
      auto got = mux_parse(m->data);
      if (m->data.size() >= 8 && (m->data[4] == 1 || m->data[4] == 3 || m->data[4] == 4)) return got;
    }
  };
  const std::string gateway = R"({"channel_url":"/gw/exec","ticket":"tk-1"})";

  server_.push("POST", "/v1/sessions/s1/local-exec:channel", testing_support::Reply::json(200, gateway));
  auto f = run();
  // The helper picks the stream id, and each frame sent back has to carry it.
  auto [id, open] = next_binary();
  EXPECT_EQ(open, R"({"kind":"local_exec","ticket":"tk-1"})");
  // In the frames the test sends, kind 2 confirms the stream, 3 carries a text and 4 closes with a
  // code and reason as JSON.
  link->send_binary(testing_support::mux_frame(id, 2, 0));
  EXPECT_EQ(next_binary().second, hello_frame::hello_frame(config_));  // no ticket frame on a stream
  link->send_binary(testing_support::mux_frame(id, 3, 1, R"({"type":"welcome"})"));
  ASSERT_TRUE(testing_support::eventually([&] { return session_->state().first == ChannelState::Connected; }));
  link->send_binary(testing_support::mux_frame(id, 3, 1, R"({"type":"ping","t":3})"));
  EXPECT_EQ(next_binary().second, R"({"type":"pong","t":3})");
  // A close on the stream is read like a WebSocket close: 4413 means replaced on either road.
  link->send_binary(testing_support::mux_frame(id, 4, 0, R"({"code":4413,"reason":"moved"})"));
  EXPECT_EQ(end_of(f), ChannelEnd::stop("replaced"));

  // The peer refuses the stream instead of confirming it.
  server_.push("POST", "/v1/sessions/s1/local-exec:channel", testing_support::Reply::json(200, gateway));
  // The link is still up after the first channel ended, so the second run opens another stream on
  // it with no new handshake.
  f = run();
  auto refused = next_binary();
  link->send_binary(testing_support::mux_frame(refused.first, 4, 0, R"({"code":4404,"reason":"gone"})"));
  EXPECT_EQ(end_of(f), ChannelEnd::stop("session_gone"));
  EXPECT_EQ(slots_->take_close_code(), 4404);
  EXPECT_TRUE(logged("event=connect_failed stream_close_code=4404 close_reason=gone"));
  // The link outlives the channels it carried and is stopped by itself, after the last run has
  // ended.
  mux->stop();
}

}  // namespace
}  // namespace exec_channel_test
