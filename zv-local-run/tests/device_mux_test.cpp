// The device links end to end against the loopback fake server: hello and welcome, the
// session's limits, notifications and refused server streams, streams for channels, the close
// codes and what each does, reconnect delays, address checks, and the process-wide slot.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <deque>
#include <future>
#include <thread>

#include "chan/link.h"
#include "device_mux/device_mux.h"
#include "device_mux/link_loop.h"
#include "device_mux/notify_source.h"
#include "device_mux/open_stream.h"
#include "device_mux/session_feed.h"
#include "eventually.h"
#include "fake_server.h"
#include "json/parse.h"
#include "log_capture.h"
#include "net/ws_url.h"
#include "protocol_frames.h"
#include "recording_clock.h"
#include "rt/runtime.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using device_mux::DeviceMux;
using device_mux::LinkKind;
using device_mux::LinkState;
using testing_support::FakeServer;
using testing_support::FakeWsPeer;
using Msg = FakeWsPeer::Message;

using testing_support::eventually;

// Runs the device mux against a loopback server and checks the traffic, the link states and the
// waits it asks for. FakeRemote supplies addresses and token, FakeServer hands over each accepted
// WebSocket as a peer, and mux_frame and parse write and read binary frames. Back-offs and
// rechecks run on a RecordingClock: a test marks clock_->asked(), causes an event, waits for the
// expected sleep and only then advances. The mux works beside the test thread, so results are
// awaited through futures, wait_state or eventually.
struct Got {
  std::uint32_t id = 0;
  int type = 0;
  int flags = 0;
  std::string payload;
};
// Splits a frame: bytes 0 to 3 are the stream id, high byte first, byte 4 the type, byte 5 the
// flags, and the payload starts at byte 8. So 00 00 00 02 is stream 2. Exactly eight bytes give an
// empty payload; fewer throw std::out_of_range.
Got parse(const std::string& m) {
  // Going through unsigned char keeps a byte of 0x80 or more from spreading its sign bit over the
  // rest of the id.
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(m.at(i))); };
  return Got{(b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3), static_cast<int>(b(4)), static_cast<int>(b(5)),
             m.substr(8)};
}

using testing_support::RecordingClock;

// Plays the server's address check and the source of the token. The test thread swaps the answers
// while the mux asks from other threads, so m_ guards all the fields; neither coroutine suspends
// while it holds the lock.
class FakeRemote final : public device_mux::DeviceMuxRemote {
 public:
  asio::awaitable<std::expected<devices::DeviceChannels, std::string>> channels() override {
    std::lock_guard lock(m_);
    // Counts failed answers too, so a test can wait for this number to rise whatever the answer
    // is.
    ++calls_;
    co_return answer_;
  }
  asio::awaitable<std::optional<std::string>> token() override {
    std::lock_guard lock(m_);
    co_return token_;
  }
  void answer(std::expected<devices::DeviceChannels, std::string> a) {
    std::lock_guard lock(m_);
    answer_ = std::move(a);
  }
  void token(std::optional<std::string> t) {
    std::lock_guard lock(m_);
    token_ = std::move(t);
  }
  int calls() {
    std::lock_guard lock(m_);
    return calls_;
  }

 private:
  std::mutex m_;
  std::expected<devices::DeviceChannels, std::string> answer_ = devices::DeviceChannels{};
  std::optional<std::string> token_ = "tok";
  int calls_ = 0;
};

// Holds the server, clock, remote and runtime of one test. The mux is not started by the
// constructor, so a test can set the remote's answer, the server's replies and rand_ before the
// first check runs.
class DeviceMuxTest : public ::testing::Test {
 protected:
  DeviceMuxTest() : rt_(4, 2) { rt_.start(); }
  // A mux can come from start_mux, which fills mux_, or from install, which fills the process-wide
  // slot. Both are ended here, also after a failed ASSERT, while the members they use are still
  // alive and before another test looks at the slot.
  ~DeviceMuxTest() override {
    if (mux_) mux_->stop();
    device_mux::uninstall();
  }

  device_mux::MuxEnv env() {
    device_mux::MuxEnv e;
    e.clock = clock_;
    // Captures this, so the mux must stop before the fixture goes. The value steers the jitter:
    // 0.5 leaves a back-off at its base, 0.9 multiplies it by 1.4.
    e.rand01 = [this] { return rand_.load(); };
    // Each lookup in this resolver comes back empty, which keeps the proxy settings of the machine
    // running the tests away from the loopback connections.
    e.resolver = std::make_shared<const proxy::Resolver>(
        proxy::Resolver::from_sources([](std::string_view) { return std::optional<std::string>(); }, std::nullopt));
    return e;
  }
  device_mux::MuxOptions options() {
    auto o = device_mux::MuxOptions::defaults();
    o.helper_version = "0.1.0+0150";
    return o;
  }
  // A flag left false leaves that address unset, and its link then has nothing to connect to. The
  // suffix gives another path on the same server, which is how a test moves a link.
  devices::DeviceChannels addresses(bool interactive, bool bulk, std::string suffix = "") {
    devices::DeviceChannels c;
    if (interactive) c.interactive_url = server_.base_url() + "/gw/i" + suffix;
    if (bulk) c.bulk_url = server_.base_url() + "/gw/b" + suffix;
    c.session_changes = true;
    return c;
  }
  void start_mux() { mux_ = DeviceMux::start(remote_, options(), env()); }

  bool wait_state(LinkKind k, LinkState want) {
    return eventually([&] { return mux_->state(k) == want; });
  }

  // Accepts the next link connection, checks its hello and answers the welcome.
  std::shared_ptr<FakeWsPeer> accept(std::string welcome = R"({"conn_id":"c1"})") {
    auto peer = server_.next_ws();
    EXPECT_TRUE(peer);
    // EXPECT_TRUE does not leave the function, so a missing peer has to return here before it is
    // used; the caller gets the null pointer.
    if (!peer) return peer;
    auto hello = peer->next();
    EXPECT_TRUE(hello && hello->kind == Msg::Text);
    // An empty welcome leaves the hello unanswered, for tests that close the connection at that
    // point.
    if (!welcome.empty()) peer->send_text(welcome);
    return peer;
  }

  rt::Runtime rt_;
  FakeServer server_;
  std::shared_ptr<RecordingClock> clock_ = std::make_shared<RecordingClock>();
  // Atomic because a test sets it while the mux may read it from another thread.
  std::atomic<double> rand_{0.5};
  std::shared_ptr<FakeRemote> remote_ = std::make_shared<FakeRemote>();
  std::shared_ptr<DeviceMux> mux_;
};

TEST_F(DeviceMuxTest, SaysHelloTakesTheWelcomeAndCarriesNotifications) {
  remote_->answer(addresses(true, true));
  start_mux();
  // Both links connect at once, without an extra address check before a first connection.
  auto ipeer = server_.next_ws();
  auto bpeer = server_.next_ws();
  ASSERT_TRUE(ipeer && bpeer);
  // Either link may connect first; the path tells them apart, and the swap makes the names fit.
  if (ipeer->handshake().path() != "/gw/i") std::swap(ipeer, bpeer);
  EXPECT_EQ(ipeer->handshake().path(), "/gw/i");
  EXPECT_EQ(bpeer->handshake().path(), "/gw/b");
  EXPECT_EQ(ipeer->handshake().header("User-Agent"), "tandrel/0.1.0+0150");
  auto hello = ipeer->next();
  ASSERT_TRUE(hello && hello->kind == Msg::Text);
  EXPECT_EQ(hello->data, R"({"token":"tok","helper_version":"0.1.0+0150","instance_id":")" +
                             device_mux::helper_instance_id() + R"(","notify_kinds":["exec_sessions","session_changes"]})");
  EXPECT_EQ(device_mux::helper_instance_id().size(), 35u);
  // None of these three limits is usable: a zero window, a negative count and a fraction. Each is
  // passed over by itself, leaving 262144 bytes, 256 streams and 20 s, and the link still comes
  // up.
  ipeer->send_text(R"({"window":0,"max_streams":-1,"ping_ms":2.5,"conn_id":"i1"})");
  ASSERT_TRUE(bpeer->next());
  bpeer->send_text(R"({"window":1048576,"max_streams":8,"ping_ms":5000})");
  ASSERT_TRUE(wait_state(LinkKind::Interactive, LinkState::up()));
  ASSERT_TRUE(wait_state(LinkKind::Bulk, LinkState::up()));
  // One address check served both links.
  EXPECT_EQ(remote_->calls(), 1);

  auto icfg = mux_->session_of(LinkKind::Interactive)->config();
  EXPECT_EQ(icfg.window, 262'144u);
  EXPECT_EQ(icfg.max_streams, 256u);
  EXPECT_EQ(icfg.ping_interval, 20s);
  auto bcfg = mux_->session_of(LinkKind::Bulk)->config();
  EXPECT_EQ(bcfg.window, 1'048'576u);
  EXPECT_EQ(bcfg.max_streams, 8u);
  EXPECT_EQ(bcfg.ping_interval, 5s);
  // Follows the interval from the welcome: 15 s is three times 5 s.
  EXPECT_EQ(bcfg.idle_timeout, 15s);
  EXPECT_EQ(mux_->link(), (device_mux::LinkInfo{true, true, true}));

  // Subscribing comes before the frames are sent, so none of them is published without this
  // receiver.
  auto rx = mux_->subscribe_notify();
  // Notifications travel as type 8 on stream 0. Five go out and three arrive: white space after
  // the JSON is accepted, while a stray "x" or a missing "kind" drops that one frame. The link
  // survives a dropped frame, as the later exchange on bpeer shows.
  ipeer->send_binary(testing_support::mux_frame(0, 8, 0, R"({"kind":"exec_sessions","rev":7})"));
  bpeer->send_binary(testing_support::mux_frame(0, 8, 0, "{\"kind\":\"session_changes\"} \n"));
  bpeer->send_binary(testing_support::mux_frame(0, 8, 0, R"({"kind":"session_changes"}x)"));
  bpeer->send_binary(testing_support::mux_frame(0, 8, 0, R"({"rev":1})"));
  ipeer->send_binary(testing_support::mux_frame(0, 8, 0, R"({"kind":"exec_sessions","rev":8})"));
  std::vector<std::string> kinds;
  for (int i = 0; i < 3; ++i) {
    auto item = rt::spawn_future(rx.recv()).get();
    ASSERT_EQ(item.kind, device_mux::Broadcast<device_mux::NotifyPtr>::Item::Kind::Value);
    // Adds the revision when there is one, so rev 7 gives "exec_sessions7" and the notice without
    // a rev stays "session_changes".
    kinds.push_back(item.value->kind + (item.value->rev ? std::to_string(*item.value->rev) : ""));
  }
  std::sort(kinds.begin(), kinds.end());  // the two links race
  EXPECT_EQ(kinds, (std::vector<std::string>{"exec_sessions7", "exec_sessions8", "session_changes"}));
  // Only the two exec_sessions notices count here, not the session_changes one.
  EXPECT_TRUE(eventually([&] { return mux_->exec_sessions() == 2; }));

  // The server may not open streams on a device link.
  bpeer->send_binary(testing_support::mux_frame(2, 1, 0, R"({"kind":"push"})"));
  auto refused = bpeer->next();
  ASSERT_TRUE(refused && refused->kind == Msg::Binary);
  // The refusal is a type 4 frame on the same id, 2, so it closes that stream and leaves the link
  // up.
  Got g = parse(refused->data);
  EXPECT_EQ(g.id, 2u);
  EXPECT_EQ(g.type, 4);
  EXPECT_EQ(g.payload, R"({"code":4404,"reason":"unsupported stream"})");

  mux_->stop();
  auto closing = bpeer->next();
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->kind, Msg::Closed);
  EXPECT_EQ(closing->close_code, 1001);
  EXPECT_EQ(closing->data, "shutdown");
  // Read without polling: after stop() and the close frame, both links must already be Off.
  EXPECT_EQ(mux_->state(LinkKind::Bulk), LinkState::off());
  EXPECT_EQ(mux_->state(LinkKind::Interactive), LinkState::off());
}

TEST_F(DeviceMuxTest, OpensChannelStreamsOnTheLinkOfTheirKind) {
  remote_->answer(addresses(false, true));
  start_mux();
  auto peer = accept();
  ASSERT_TRUE(wait_state(LinkKind::Bulk, LinkState::up()));

  // Three cases go direct without a frame to the server: a path that does not begin with "/gw/",
  // no mux at all, and a link that is Off.
  auto direct = rt::spawn_future(device_mux::open_stream(mux_, server_.base_url() + "/api/gw/x", "t0", LinkKind::Bulk, 1s)).get();
  EXPECT_EQ(direct.kind, device_mux::OpenResult::Kind::Direct);
  auto none = rt::spawn_future(device_mux::open_stream(nullptr, server_.base_url() + "/gw/x", "t0", LinkKind::Bulk, 1s)).get();
  EXPECT_EQ(none.kind, device_mux::OpenResult::Kind::Direct);
  // The interactive link has no address: Off, so its channel goes direct at once.
  auto off = rt::spawn_future(device_mux::open_stream(mux_, server_.base_url() + "/gw/x", "t0", LinkKind::Interactive, 1s)).get();
  EXPECT_EQ(off.kind, device_mux::OpenResult::Kind::Direct);

  // The open completes only when the peer answers, so the test must read the open frame and reply
  // to it before it calls get().
  auto opening = rt::spawn_future(device_mux::open_stream(mux_, server_.base_url() + "/gw/sync", "t1", LinkKind::Bulk, 1s));
  auto open = peer->next();
  ASSERT_TRUE(open && open->kind == Msg::Binary);
  Got o = parse(open->data);
  // Type 1 opens a stream, and the first one opened from this side has id 1. The payload carries
  // the ticket passed to open_stream.
  EXPECT_EQ(o.type, 1);
  EXPECT_EQ(o.id, 1u);
  EXPECT_EQ(o.payload, R"({"kind":"file_sync","ticket":"t1"})");
  // Type 2 accepts the open; until it arrives there is no stream to hand out.
  peer->send_binary(testing_support::mux_frame(o.id, 2, 0));
  auto opened = opening.get();
  ASSERT_EQ(opened.kind, device_mux::OpenResult::Kind::Stream);

  chan::Link link = chan::Link::mux(std::move(*opened.stream));
  ASSERT_TRUE(rt::spawn_future(chan::send(link, "{\"type\":\"hello\"}", 1s)).get());
  auto data = peer->next();
  Got d = parse(data->data);
  EXPECT_EQ(d.type, 3);
  // Flag 1 marks text. The frame the peer sends below has flag 0 and is received as binary.
  EXPECT_EQ(d.flags, 1);
  EXPECT_EQ(d.payload, R"({"type":"hello"})");
  peer->send_binary(testing_support::mux_frame(o.id, 3, 0, "bytes"));
  EXPECT_EQ(rt::spawn_future(chan::recv(link)).get(), chan::Msg::binary("bytes"));
  // Type 4 ends the stream, and its code and reason reach the reader as a close message.
  peer->send_binary(testing_support::mux_frame(o.id, 4, 0, R"({"code":4000,"reason":"done"})"));
  EXPECT_EQ(rt::spawn_future(chan::recv(link)).get(), chan::Msg::close(4000, "done"));

  auto refusing = rt::spawn_future(device_mux::open_stream(mux_, server_.base_url() + "/gw/sync", "t2", LinkKind::Bulk, 1s));
  Got r = parse(peer->next()->data);
  EXPECT_EQ(r.payload, R"({"kind":"file_sync","ticket":"t2"})");
  // Type 4 in place of type 2 refuses the open. The result is Failed with the server's code, not
  // Direct, and the missing reason does no harm.
  peer->send_binary(testing_support::mux_frame(r.id, 4, 0, R"({"code":4404})"));
  auto failed = refusing.get();
  EXPECT_EQ(failed.kind, device_mux::OpenResult::Kind::Failed);
  EXPECT_EQ(failed.code, 4404);

  // A lost session: the stream reports it as such.
  auto again = rt::spawn_future(device_mux::open_stream(mux_, server_.base_url() + "/gw/sync", "t3", LinkKind::Bulk, 1s));
  Got a = parse(peer->next()->data);
  peer->send_binary(testing_support::mux_frame(a.id, 2, 0));
  auto s = again.get();
  ASSERT_EQ(s.kind, device_mux::OpenResult::Kind::Stream);
  chan::Link l2 = chan::Link::mux(std::move(*s.stream));
  // This closes the whole connection rather than one stream, so the reader gets "lost" and not a
  // close with code 1011.
  peer->close(1011, "bye");
  EXPECT_EQ(rt::spawn_future(chan::recv(l2)).get(), chan::Msg::lost("mux connection lost"));
}

// A stream send that the peer gives no credit for waits only as long as its timers allow: the
// idle limit, a phase deadline sooner than it, or the cancel token ends it.
TEST_F(DeviceMuxTest, AStreamSendWithoutCreditGivesWayToItsTimers) {
  remote_->answer(addresses(false, true));
  start_mux();
  auto peer = accept();
  ASSERT_TRUE(wait_state(LinkKind::Bulk, LinkState::up()));
  auto opening = rt::spawn_future(device_mux::open_stream(mux_, server_.base_url() + "/gw/sync", "t1", LinkKind::Bulk, 1s));
  auto open = peer->next();
  ASSERT_TRUE(open && open->kind == Msg::Binary);
  peer->send_binary(testing_support::mux_frame(parse(open->data).id, 2, 0));
  auto opened = opening.get();
  ASSERT_EQ(opened.kind, device_mux::OpenResult::Kind::Stream);
  chan::Link link = chan::Link::mux(std::move(*opened.stream));

  rt::CancelToken stop;
  const struct {
    const char* name;
    std::chrono::milliseconds idle;
    std::optional<std::int64_t> deadline_in;  // ms from the send's start
    bool stoppable;
    chan::SendEnd want;
  } cases[] = {{"idle", 200ms, std::nullopt, false, chan::SendEnd::TimedOut},
               {"phase", 60s, 200, false, chan::SendEnd::TimedOut},
               {"cancelled", 60s, std::nullopt, true, chan::SendEnd::Stopped}};
  // The cases share one stream, so a send that ran out of time must leave it usable for the next
  // case. They run in real time, not on the fixture's clock.
  for (const auto& c : cases) {
    chan::SendTimers timers;
    timers.idle = c.idle;
    // The deadline is a point in monotonic time, so it is worked out just before each send: now
    // plus 200 ms, long before that case's idle limit of 60 s.
    if (c.deadline_in) timers.deadline = rt::system_clock()->mono_ms() + *c.deadline_in;
    if (c.stoppable) timers.stop = stop;
    // Past the bulk link's window of 4 MiB: the first send empties it and no credit ever comes.
    auto sending = rt::spawn_future(chan::send_text(link, std::string(8 * 1024 * 1024, 'w'), timers));
    if (c.want == chan::SendEnd::Stopped) {
      // Still waiting after 300 ms shows that the cancel below is what ends the send, not an
      // earlier failure.
      EXPECT_EQ(sending.wait_for(300ms), std::future_status::timeout) << "the send waits for credit";
      stop.cancel();
    }
    ASSERT_EQ(sending.wait_for(10s), std::future_status::ready) << c.name;
    EXPECT_EQ(sending.get(), c.want) << c.name;
  }
}

// A connection lost without a code backs off, as do codes with no rule of their own, such as 4000.
// For 4413 the reason decides: this helper's own id, as JSON or as bare text with white space
// around it, means Restart, while another id or one that is not a string means Replaced.
TEST_F(DeviceMuxTest, MapsCloseCodesToTheNextStep) {
  using K = device_mux::LinkNext::Kind;
  const std::string me = "hi_me";
  struct Case {
    std::optional<std::uint16_t> code;
    std::string reason;
    device_mux::LinkNext next;
  } cases[] = {
      {std::nullopt, "", {K::Backoff, {}}},
      {1001, "", {K::Restart, {}}},
      {1012, "", {K::Restart, {}}},
      {4401, "", {K::Stop, "unauthorized"}},
      {4409, "", {K::FallbackUntilRecheck, "not_admitted"}},
      {4429, "", {K::FallbackFor, "too_many_devices"}},
      {4413, R"({"instance_id":"hi_me"})", {K::Restart, {}}},
      {4413, "  hi_me \n", {K::Restart, {}}},
      {4413, R"({"instance_id":"hi_other"})", {K::Replaced, {}}},
      {4413, R"({"instance_id":7})", {K::Replaced, {}}},
      {1000, "", {K::Backoff, {}}},
      {4000, "", {K::Backoff, {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_mux::on_link_close(c.code, c.reason, me), c.next) << (c.code ? *c.code : 0) << " " << c.reason;
  }
  EXPECT_EQ(device_mux::on_link_close(4413, "", ""), (device_mux::LinkNext{K::Replaced, {}}));
  EXPECT_EQ((device_mux::LinkNext{K::FallbackFor, "too_many_devices"}).debug(), R"(FallbackFor("too_many_devices"))");
}

TEST_F(DeviceMuxTest, FollowsTheServersCloseCodes) {
  struct Case {
    const char* name;
    std::uint16_t code;
    std::string reason;
    LinkState state;
  } cases[] = {
      {"unauthorized", 4401, "", LinkState::stopped("unauthorized")},
      {"not admitted", 4409, "", LinkState::fallback("not_admitted")},
      {"too many devices", 4429, "", LinkState::fallback("too_many_devices")},
      {"replaced by another helper", 4413, R"({"instance_id":"hi_someone_else"})", LinkState::fallback("replaced")},
  };
  // These states do not lead to a new connection by themselves, so each case runs on a mux of its
  // own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remote_->answer(addresses(false, true));
    start_mux();
    auto peer = accept("");  // closed during the hello
    peer->close(c.code, c.reason);
    EXPECT_TRUE(wait_state(LinkKind::Bulk, c.state));
    // Stopped before start_mux replaces the pointer, so that no link of this round takes part in
    // the next one.
    mux_->stop();
  }

  // 4409 lasts until the addresses are published again; the link then checks once more itself.
  remote_->answer(addresses(false, true));
  start_mux();
  accept("")->close(4409, "");
  ASSERT_TRUE(wait_state(LinkKind::Bulk, LinkState::fallback("not_admitted")));
  // Taken before recheck(), since the checks it sets off run on other threads and could be counted
  // already.
  int calls = remote_->calls();
  mux_->recheck();
  auto peer = accept();
  ASSERT_TRUE(peer);
  EXPECT_EQ(remote_->calls(), calls + 2) << "the address task's check and the link's own";
  ASSERT_TRUE(wait_state(LinkKind::Bulk, LinkState::up()));

  // 4429 waits the fallback time; a sign-in's kick does not shorten it.
  std::size_t from = clock_->asked();
  peer->close(4429, "");
  ASSERT_TRUE(wait_state(LinkKind::Bulk, LinkState::fallback("too_many_devices")));
  // The mark in from was taken before the close, so an earlier sleep of the same length cannot
  // pass for this one.
  ASSERT_TRUE(clock_->wait_for_sleep(600'000, from));
  mux_->kick();
  // One millisecond short of the wait, the link must still be in fallback despite the kick; the
  // last one, 599'999 + 1, lets it connect.
  clock_->advance(599'999ms);
  EXPECT_EQ(mux_->state(LinkKind::Bulk), LinkState::fallback("too_many_devices"));
  clock_->advance(1ms);
  ASSERT_TRUE(accept());
  ASSERT_TRUE(wait_state(LinkKind::Bulk, LinkState::up()));
  mux_->stop();
}

TEST_F(DeviceMuxTest, RefusedHandshakesStopOrFallBack) {
  // The HTTP status of the refused handshake decides: 401 stops the bulk link, 404 puts the
  // interactive one into fallback.
  server_.on("GET", "/gw/b", testing_support::Reply::json(401, "{}"));
  server_.on("GET", "/gw/i", testing_support::Reply::json(404, "{}"));
  remote_->answer(addresses(true, true));
  start_mux();
  EXPECT_TRUE(wait_state(LinkKind::Bulk, LinkState::stopped("unauthorized")));
  EXPECT_TRUE(wait_state(LinkKind::Interactive, LinkState::fallback("unsupported")));
  // The clock is not advanced here, so these calls must end on the link's state and not on their
  // 10 s limit. Stopped gives Unavailable, fallback gives Direct.
  auto w = rt::spawn_future(device_mux::wait_link(mux_, LinkKind::Bulk, 10s)).get();
  EXPECT_EQ(w.kind, device_mux::LinkWait::Kind::Unavailable);
  auto opening = rt::spawn_future(device_mux::open_stream(mux_, server_.base_url() + "/gw/x", "t", LinkKind::Bulk, 10s)).get();
  EXPECT_EQ(opening.kind, device_mux::OpenResult::Kind::Failed);
  // There was no close frame to take a code from; 1006 is the WebSocket code for a connection that
  // ended without one.
  EXPECT_EQ(opening.code, 1006);
  auto direct = rt::spawn_future(device_mux::wait_link(mux_, LinkKind::Interactive, 10s)).get();
  EXPECT_EQ(direct.kind, device_mux::LinkWait::Kind::Direct);
}

TEST_F(DeviceMuxTest, BacksOffWithJitterUpToThirtySeconds) {
  testing_support::LogCapture logs("info");
  server_.on("GET", "/gw/b", testing_support::Reply::json(500, "{}"));
  remote_->answer(addresses(false, true));
  rand_ = 0.9;  // × 1.4
  start_mux();
  std::size_t from = 0;
  // Base waits of 1, 2, 5 and 10 s times 1.4 give the first four. The last two are exactly 30 s,
  // so the cap applies after the factor.
  for (std::int64_t ms : {1400, 2800, 7000, 14000, 30000, 30000}) {
    auto at = clock_->wait_for_sleep(ms, from);
    ASSERT_TRUE(at) << ms;
    // Searching on from the next sleep keeps the two waits of 30000 from matching the same one.
    from = *at + 1;
    // Read before the clock moves: advancing wakes the link, whose check might then already be in
    // the count.
    int calls = remote_->calls();
    clock_->advance(std::chrono::milliseconds(ms));
    ASSERT_TRUE(eventually([&] { return remote_->calls() > calls; })) << "a fresh check before each reconnect";
  }
  EXPECT_EQ(mux_->state(LinkKind::Bulk).kind, LinkState::Kind::Connecting);
  // The first attempt and the five after it have failed by now; the one started by the last
  // advance may or may not be logged yet, hence "at least".
  EXPECT_GE(logs.count("device channel connect failed"), 6u);
  EXPECT_GE(logs.count("error=Http(500)"), 6u);
  EXPECT_EQ(logs.count("tok"), 0u) << "the token never reaches the log";
}

TEST_F(DeviceMuxTest, RestartsSoonAfterAServerRestartButNotTwiceInARow) {
  remote_->answer(addresses(false, true));
  rand_ = 0.5;
  start_mux();
  std::size_t from = clock_->asked();
  accept()->close(1012, "restart");
  // The restart delay is the random value times 3 s, not the back-off with its factor.
  auto at = clock_->wait_for_sleep(1500, from);  // 0.5 × 3 s
  ASSERT_TRUE(at);
  clock_->advance(1500ms);
  auto peer = accept();
  ASSERT_TRUE(wait_state(LinkKind::Bulk, LinkState::up()));
  // A new mark, taken with the link up again, so the sleep found below belongs to the second
  // close.
  from = clock_->asked();
  peer->close(1012, "restart");
  // The clock has moved only 1.5 s since the first restart, so this one gets the first back-off
  // step, 1 s × 1.0.
  ASSERT_TRUE(clock_->wait_for_sleep(1000, from)) << "within 180 s: the ordinary back-off";
  clock_->advance(1000ms);
  ASSERT_TRUE(accept());
}

TEST_F(DeviceMuxTest, ReconnectsWhenTheAddressMoves) {
  remote_->answer(addresses(false, true));
  start_mux();
  auto peer = accept();
  ASSERT_TRUE(wait_state(LinkKind::Bulk, LinkState::up()));
  auto session = mux_->session_of(LinkKind::Bulk);

  int calls = remote_->calls();
  mux_->recheck();  // the same address again: nothing happens
  ASSERT_TRUE(eventually([&] { return remote_->calls() > calls; }));
  // A higher call count shows only that a check began. The second publication of the address shows
  // its result was taken in, and only then does an unchanged session prove anything.
  ASSERT_TRUE(eventually([&] { return mux_->link_of(LinkKind::Bulk).url.get().second >= 2; }));
  EXPECT_TRUE(mux_->session_of(LinkKind::Bulk) == session);

  std::size_t from = clock_->asked();
  remote_->answer(addresses(false, true, "2"));
  mux_->recheck();
  auto closed = peer->next();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, Msg::Closed);
  // The link closes from this side with a normal code, and the reconnect below goes through the 1
  // s back-off.
  EXPECT_EQ(closed->close_code, 1000);
  EXPECT_EQ(closed->data, "moved");
  ASSERT_TRUE(clock_->wait_for_sleep(1000, from));
  clock_->advance(1000ms);
  auto moved = server_.next_ws();
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->handshake().path(), "/gw/b2");
}

TEST_F(DeviceMuxTest, PublishesAddressChecks) {
  testing_support::LogCapture logs("info");
  remote_->answer(devices::DeviceChannels{});  // what a 404 reads as
  start_mux();
  ASSERT_TRUE(wait_state(LinkKind::Interactive, LinkState::off()));
  ASSERT_TRUE(wait_state(LinkKind::Bulk, LinkState::off()));
  // Without a recheck_ms in the answer, the next check is 600 s away.
  EXPECT_TRUE(clock_->wait_for_sleep(600'000));
  EXPECT_EQ(mux_->session_changes(), false);

  devices::DeviceChannels c;
  c.interactive_url = server_.base_url() + "/gw/i";
  c.session_changes = true;
  c.recheck_ms = 120'000;
  remote_->answer(c);
  // check() returns the wait until the next check, here taken from the answer's recheck_ms.
  EXPECT_EQ(rt::spawn_future(mux_->check()).get(), 120'000ms);
  EXPECT_EQ(mux_->session_changes(), true);
  EXPECT_EQ(mux_->link_of(LinkKind::Interactive).url.value(), server_.base_url() + "/gw/i");
  EXPECT_EQ(mux_->link_of(LinkKind::Bulk).url.value(), std::nullopt);

  c.interactive_url = "";
  remote_->answer(c);
  (void)rt::spawn_future(mux_->check()).get();
  // The answer still sets session_changes, but with no address left for either link it reads as
  // false.
  EXPECT_EQ(mux_->session_changes(), false);
  EXPECT_EQ(mux_->link_of(LinkKind::Interactive).url.value(), std::nullopt);

  // Puts an address back, so that the failed check after it has something to keep.
  c.interactive_url = server_.base_url() + "/gw/i";
  remote_->answer(c);
  (void)rt::spawn_future(mux_->check()).get();
  remote_->answer(std::unexpected(std::string("status 500")));
  // A failed check is due again after 30 s, without regard to the earlier recheck_ms of 120 s.
  EXPECT_EQ(rt::spawn_future(mux_->check()).get(), 30'000ms);
  EXPECT_EQ(logs.count("GetDeviceChannels failed"), 1u);
  EXPECT_EQ(logs.count("status 500"), 1u);
  EXPECT_EQ(mux_->link_of(LinkKind::Interactive).url.value(), server_.base_url() + "/gw/i") << "kept on failure";
}

TEST_F(DeviceMuxTest, ReadsTheAddressAnswer) {
  auto body = [](const char* text) { return *json::parse(text); };
  auto ok = device_mux::parse_channels(200, body(R"({"interactive_url":"https://a/gw/i","recheck_ms":5})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->interactive_url, "https://a/gw/i");
  EXPECT_EQ(ok->recheck_ms, 5u);
  // 404 counts as a good answer without addresses, whatever its body holds; 500 is an error. A 200
  // whose body is not an object also reads as no addresses.
  auto nf = device_mux::parse_channels(404, body(R"({"interactive_url":"https://a"})"));
  ASSERT_TRUE(nf);
  EXPECT_FALSE(nf->interactive_url);
  auto odd = device_mux::parse_channels(200, body(R"([1,2])"));
  ASSERT_TRUE(odd);
  EXPECT_FALSE(odd->bulk_url);
  EXPECT_EQ(device_mux::parse_channels(500, body("{}")).error(), "status 500");

  EXPECT_EQ(net::ws_url("https://h/gw/x"), "wss://h/gw/x");
  EXPECT_EQ(net::ws_url("http://h/gw/x"), "ws://h/gw/x");
  EXPECT_EQ(net::ws_url("wss://h/x"), "wss://h/x");
  // The scheme is matched by case, so an upper-case one passes through unchanged.
  EXPECT_EQ(net::ws_url("HTTPS://h/x"), "HTTPS://h/x");
  // The path must begin with "/gw/", with or without a host in front. Nothing need follow it, but
  // "/gw" alone or "/api/gw/x" does not count.
  struct {
    const char* url;
    bool gw;
  } urls[] = {{"https://h/gw/abc", true}, {"https://h/gw", false}, {"https://h", false},
              {"https://h/api/gw/x", false}, {"/gw/x", true}, {"gw/x", false}, {"https://h/gw/", true}};
  for (const auto& u : urls) EXPECT_EQ(device_mux::is_gateway_url(u.url), u.gw) << u.url;
}

TEST_F(DeviceMuxTest, WaitsForALinkWithinItsLimit) {
  remote_->answer(devices::DeviceChannels{});
  start_mux();
  ASSERT_TRUE(wait_state(LinkKind::Bulk, LinkState::off()));
  auto& link = mux_->link_of(LinkKind::Bulk);
  // The link's loop must have taken in the (empty) address first, or it could still reset a
  // state set below.
  ASSERT_TRUE(eventually([&] { return link.url.get().second >= 1 && link.url.waiters() >= 1; }));
  struct Case {
    LinkState state;
    device_mux::LinkWait::Kind want;
  } cases[] = {
      {LinkState::idle(), device_mux::LinkWait::Kind::Direct},
      {LinkState::connecting(), device_mux::LinkWait::Kind::Unavailable},
      {LinkState::up(), device_mux::LinkWait::Kind::Unavailable},  // no live session behind it
  };
  for (const auto& c : cases) {
    // The state is set by hand, which works because the link's loop has no address and sits
    // waiting for one.
    mux_->set_state(link, c.state);
    std::size_t from = clock_->asked();
    auto waiting = rt::spawn_future(device_mux::wait_link(mux_, LinkKind::Bulk, 3s));
    // Time moves only once the waiter sleeps, so its 3 s limit is already running when the clock
    // jumps.
    ASSERT_TRUE(clock_->wait_for_sleep(3000, from));
    clock_->advance(3s);
    // When the limit passes, an idle link sends the caller direct, while one that is connecting,
    // or up without a session, gives Unavailable.
    EXPECT_EQ(waiting.get().kind, c.want);
  }
  mux_->set_state(link, LinkState::connecting());
  std::size_t from = clock_->asked();
  auto waiting = rt::spawn_future(device_mux::wait_link(mux_, LinkKind::Bulk, 3s));
  ASSERT_TRUE(clock_->wait_for_sleep(3000, from));
  // The clock stays still here, so only the change of state can end this wait.
  mux_->set_state(link, LinkState::fallback("not_admitted"));
  EXPECT_EQ(waiting.get().kind, device_mux::LinkWait::Kind::Direct) << "a change ends the wait early";
}

TEST_F(DeviceMuxTest, InstallsOneMuxUnlessTurnedOff) {
  remote_->answer(devices::DeviceChannels{});
  // "off" is matched in any case but as a whole: "off " with a space and "0" below still start a
  // mux.
  for (const char* off : {"off", "OFF", "Off"}) {
    ::setenv("ZV_DEVICE_MUX", off, 1);
    EXPECT_FALSE(device_mux::install(remote_, options(), env())) << off;
    EXPECT_FALSE(device_mux::current());
  }
  for (const char* on : {"off ", "0"}) {
    ::setenv("ZV_DEVICE_MUX", on, 1);
    auto m = device_mux::install(remote_, options(), env());
    EXPECT_TRUE(m) << on;
    EXPECT_EQ(device_mux::install(remote_, options(), env()), m) << "the running mux is kept";
    EXPECT_EQ(device_mux::current(), m);
    device_mux::uninstall();
    EXPECT_FALSE(device_mux::current());
    // m still holds the mux after uninstall, which makes it possible to see that its links were
    // shut down and not just that the slot is empty.
    EXPECT_EQ(m->state(LinkKind::Interactive), LinkState::off());
  }
  ::unsetenv("ZV_DEVICE_MUX");
  device_mux::uninstall();  // nothing installed: nothing happens
}

TEST_F(DeviceMuxTest, CurrentMuxFollowsSignInAndTheLink) {
  // The source polls on a clock of its own, so stepping it by 5 s leaves the mux's timers alone.
  auto poll = std::make_shared<rt::ManualClock>();
  device_mux::CurrentDeviceMux source(poll);
  EXPECT_EQ(source.link(), device_mux::LinkInfo{});
  EXPECT_FALSE(source.subscribe());

  auto changed = rt::spawn_future(source.link_changed(device_mux::LinkInfo{}));
  // A sleeper on the poll clock means link_changed found no mux and began to wait, so the install
  // below really happens during that wait.
  ASSERT_TRUE(eventually([&] { return poll->sleepers() == 1; }));
  remote_->answer(addresses(true, false));
  auto m = device_mux::install(remote_, options(), env());
  ASSERT_TRUE(m);
  auto peer = accept();
  ASSERT_TRUE(eventually([&] { return m->link() == device_mux::LinkInfo{true, true, true}; }));
  poll->advance(5s);  // the mux appeared: seen at the next poll
  changed.get();
  EXPECT_TRUE(source.subscribe());

  // With the mux installed its own change ends the wait at once.
  auto lost = rt::spawn_future(source.link_changed(device_mux::LinkInfo{true, true, true}));
  // 4401 stops the link. The poll clock is not advanced this time, so the wait can end only
  // through the mux's own signal, and of the three fields just the last turns false.
  peer->close(4401, "");
  EXPECT_EQ(lost.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(source.link(), (device_mux::LinkInfo{true, true, false}));
}

}  // namespace
