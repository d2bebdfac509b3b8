// Sends under a session's timers on a WebSocket whose peer stopped reading: the idle limit and
// the cancel token each end a stuck send and drop the connection.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "chan/link.h"
#include "fake_server.h"
#include "net/user_agent.h"
#include "net/websocket.h"
#include "rt/runtime.h"

namespace {

using namespace std::chrono_literals;

TEST(ChanTimedSend, AStuckWebSocketSendEndsAtItsLimitOrItsCancel) {
  rt::Runtime rt(2, 1);
  rt.start();
  testing_support::FakeServer server;
  // Read a byte a second through a small buffer: once a first message was read, the next
  // large one never gets through.
  server.pace_ws_reads(1);
  auto resolver = std::make_shared<const proxy::Resolver>(
      proxy::Resolver::from_sources([](std::string_view) { return std::optional<std::string>(); }, std::nullopt));
  for (const bool cancelled : {false, true}) {
    net::WsRequest req{server.ws_url("/ch"), {}};
    net::ws_user_agent(req.headers);
    auto conn = rt::block_on(proxy::connect_ws_timeout_with(10s, std::move(req), resolver));
    ASSERT_TRUE(conn) << conn.error().message;
    chan::Link link = chan::Link::ws(std::move(conn->ws));
    std::string first(64 * 1024, 'a');
    ASSERT_EQ(rt::spawn_future(chan::send_binary_reusing(link, first, chan::SendTimers{})).get(), chan::SendEnd::Sent);
    rt::CancelToken stop;
    chan::SendTimers timers;
    timers.idle = cancelled ? 60s : 300ms;
    timers.stop = stop;
    // Larger than both ends' socket buffers.
    std::string bytes(64 * 1024 * 1024, 'b');
    auto sending = rt::spawn_future(chan::send_binary_reusing(link, bytes, timers));
    if (cancelled) {
      EXPECT_EQ(sending.wait_for(500ms), std::future_status::timeout) << "the send waits for the peer";
      stop.cancel();
    }
    ASSERT_EQ(sending.wait_for(10s), std::future_status::ready) << cancelled;
    EXPECT_EQ(sending.get(), cancelled ? chan::SendEnd::Stopped : chan::SendEnd::TimedOut);
    // The connection was dropped: nothing more goes out on it.
    EXPECT_EQ(rt::spawn_future(chan::send_text(link, "{}", chan::SendTimers{})).get(), chan::SendEnd::Failed);
  }
}

}  // namespace
