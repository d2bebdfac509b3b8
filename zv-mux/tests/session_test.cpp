// A session against a peer that speaks the frames by hand over an in-memory transport: opens,
// fragmentation, credit windows, many streams at once, the peer's streams and notifications,
// keepalive, and how streams end with the session.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "eventually.h"
#include "pipe_peer.h"
#include "rt/clock.h"
#include "log_capture.h"
#include "zv_mux/session.h"

namespace {

using namespace mux_test;
using zv_mux::Message;
using zv_mux::MuxStream;
using zv_mux::OpenError;
using zv_mux::SendError;
using zv_mux::Session;
using zv_mux::SessionEnd;
using zv_mux::StreamEnd;

// Written out here instead of taken from FrameType, so that a changed number there fails these
// tests.
constexpr std::uint8_t OPEN = 1, OPENED = 2, DATA = 3, CLOSE = 4, WINDOW = 5, PING = 6, PONG = 7, NOTIFY = 8;

// The session and payload are taken by value: they live in the coroutine's frame, so the caller's
// copies may go while the open is still waiting.
asio::awaitable<std::expected<MuxStream, OpenError>> open_on(Session s, std::string payload) {
  auto op = s.open(std::move(payload));
  co_return co_await std::move(op);
}
// Only the pointer is kept, so the stream must stay alive and in place until the future is ready.
// The same holds for recv_on and pop_on.
asio::awaitable<std::expected<void, SendError>> send_on(MuxStream* s, Message m) {
  auto op = s->send(std::move(m));
  co_return co_await std::move(op);
}
asio::awaitable<std::expected<Message, StreamEnd>> recv_on(MuxStream* s) {
  auto op = s->recv();
  co_return co_await std::move(op);
}
asio::awaitable<std::optional<zv_mux::IncomingEvent>> pop_on(rt::Receiver<zv_mux::IncomingEvent>* rx) {
  auto op = rx->pop();
  co_return co_await std::move(op);
}
asio::awaitable<SessionEnd> end_of(Session s) {
  auto op = s.wait_end();
  co_return co_await std::move(op);
}

// Runs one session on a real runtime against a hand-driven Peer. Coroutines are spawned on the
// runtime and return futures, while the test thread plays the peer and moves the clock. A test
// calls start() once, with a changed config if it needs one, before it opens or receives anything.
class MuxSession : public ::testing::Test {
 protected:
  MuxSession() : rt_(4, 2) { rt_.start(); }
  ~MuxSession() override {
    // A test that never called start() has no session to close. One that already ended its session
    // may close it again, since the first cause stays.
    if (session_) session_->close(1000, {});
    // The session's tasks end before the runtime stops: a keepalive still asleep on the
    // manual clock would hold the session, and through it the clock that holds its wake-up.
    EXPECT_TRUE(testing_support::eventually([&] { return clock_->sleepers() == 0; })) << "a task still sleeps";
  }

  // With the manual clock, pings and timeouts come only when a test advances it. The Peer's own
  // waiting limits still run on real time.
  zv_mux::SessionConfig config() {
    zv_mux::SessionConfig c;
    c.clock = clock_;
    return c;
  }
  void start(zv_mux::SessionConfig c) {
    auto [s, rx] = Session::start(peer_.transport(), std::move(c));
    session_.emplace(s);
    incoming_.emplace(std::move(rx));
    // The keepalive has started and sleeps: from here on, no sleeper on the clock means that it
    // has ended, which the teardown waits for.
    EXPECT_TRUE(testing_support::eventually([&] { return clock_->sleepers() >= 1; }));
  }
  void start() { start(config()); }

  // Opens a stream and answers OPENED for it as the peer.
  MuxStream open(std::string payload = "p") {
    // The open has to run in the background: it finishes only after OPENED arrives, which this
    // thread sends further down. Waiting on the future first would block, as the manual clock
    // would not bring the timeout either.
    auto f = start_task(open_on(*session_, payload));
    auto w = peer_.next_frame();
    EXPECT_TRUE(w && w->type == OPEN);
    if (!w) return std::move(*f.get());
    EXPECT_EQ(w->payload, payload);
    // The id is read off the wire, so the helper works whichever number the session chose.
    peer_.send_frame(w->id, OPENED, 0);
    auto r = f.get();
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }

  template <class T>
  static std::future<T> start_task(asio::awaitable<T> t) {
    return mux_test::spawn_future(std::move(t));
  }

  // Declared first and so destroyed last: the session, its receiver and the peer go while the
  // runtime still exists.
  rt::Runtime rt_;
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  Peer peer_;
  std::optional<Session> session_;
  // Optional so that a test can drop the receiver and act as a program that takes no more streams.
  std::optional<rt::Receiver<zv_mux::IncomingEvent>> incoming_;
};

TEST_F(MuxSession, OpensOddStreamsAndReportsRefusalsAndTimeouts) {
  start();
  MuxStream a = open("{\"kind\":\"file_sync\"}");
  EXPECT_EQ(a.id(), 1u);
  MuxStream b = open();
  EXPECT_EQ(b.id(), 3u);

  // Done by hand instead of with open(), because here the peer answers with something other than
  // OPENED.
  auto refused = start_task(open_on(*session_, "x"));
  auto w = peer_.next_frame();
  ASSERT_TRUE(w && w->type == OPEN && w->id == 5u);
  EXPECT_EQ(w->flags, 0);
  EXPECT_EQ(w->reserved[0] | w->reserved[1], 0);
  // A CLOSE in place of OPENED is a refusal; its code and reason end up in the caller's error.
  peer_.send_frame(5, CLOSE, 0, R"({"code":4404,"reason":"gone"})");
  auto r = refused.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, OpenError::Kind::Refused);
  EXPECT_EQ(r.error().to_string(), "开 stream 被拒（4404 gone）");
  EXPECT_TRUE(peer_.pending() == 0u) << "a refusal is not answered";

  auto late = start_task(open_on(*session_, "y"));
  ASSERT_TRUE(peer_.next_frame());
  // The clock may move only once the open's wait sleeps on it. Advanced earlier, the time could
  // pass before the deadline is set, and nothing else would bring the timeout.
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() >= 2; }));  // keepalive and the open wait
  // Ten seconds reach the open's limit but stay short of the 20 s ping interval.
  clock_->advance(std::chrono::milliseconds(10'000));
  auto t = late.get();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().to_string(), "等 OPENED 超时");
  // Unlike a refusal, a timeout is told to the peer, which may still hold the stream.
  auto c = peer_.next_frame();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->type, CLOSE);
  EXPECT_EQ(c->id, 7u);
  EXPECT_EQ(c->payload, R"({"code":1000,"reason":"open timeout"})");
  // Only 1 and 3 are left: the refused 5 and the timed-out 7 have both given up their places.
  EXPECT_EQ(session_->streams(), 2u);
}

TEST_F(MuxSession, CutsMessagesIntoFragmentsWithinTheWindow) {
  start();
  MuxStream s = open();
  auto sent = start_task(send_on(&s, Message::of_binary(std::string(200'000, 'z'))));
  // Finishes without any credit from the peer, as 200,000 bytes fit the initial window of 262,144.
  ASSERT_TRUE(sent.get());
  std::vector<std::pair<std::size_t, int>> got;
  for (int i = 0; i < 4; ++i) {
    auto w = peer_.next_frame();
    ASSERT_TRUE(w && w->type == DATA && w->id == s.id());
    got.emplace_back(w->payload.size(), w->flags);
  }
  // Three full fragments make 196,608 bytes and leave 3,392 for the last, the only one without the
  // 0x02 bit. The window drops by the payload alone: 262,144 - 200,000 = 62,144, with headers not
  // counted.
  std::vector<std::pair<std::size_t, int>> want = {{65536, 2}, {65536, 2}, {65536, 2}, {3392, 0}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(s.send_window(), 62'144u);

}

TEST_F(MuxSession, SizesTextFragmentsAndRefusesOversizedMessages) {
  auto c = config();
  c.max_fragment = 100;
  c.max_message = 1000;
  start(c);
  MuxStream s = open();

  // Exactly one fragment's worth must not be split or be followed by an empty fragment.
  ASSERT_TRUE(start_task(send_on(&s, Message::of_text(std::string(100, 'a')))).get());
  auto w = peer_.next_frame();
  EXPECT_EQ(w->flags, 0x01);
  EXPECT_EQ(w->payload.size(), 100u);

  ASSERT_TRUE(start_task(send_on(&s, Message::of_text(std::string(101, 'a')))).get());
  w = peer_.next_frame();
  // 0x03 is text with more to come. The session repeats the text bit on the last fragment too, so
  // that one carries 0x01.
  EXPECT_EQ(w->flags, 0x03);
  EXPECT_EQ(w->payload.size(), 100u);
  w = peer_.next_frame();
  EXPECT_EQ(w->flags, 0x01);
  EXPECT_EQ(w->payload, "a");

  // One byte past max_message fails in the sender itself, and the stream stays usable: the next
  // send on it, of exactly 1000 bytes, succeeds.
  auto big = start_task(send_on(&s, Message::of_binary(std::string(1001, 'b')))).get();
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, SendError::Kind::TooBig);
  ASSERT_TRUE(start_task(send_on(&s, Message::of_binary(std::string(1000, 'b')))).get());
  std::size_t total = 0;
  while (total < 1000) {
    auto f = peer_.next_frame();
    ASSERT_TRUE(f && f->type == DATA);
    total += f->payload.size();
  }
  EXPECT_EQ(total, 1000u) << "nothing of the refused message went out";
}

TEST_F(MuxSession, SenderWaitsForCreditInsteadOfBuffering) {
  auto c = config();
  c.window = 100'000;
  start(c);
  MuxStream s = open();
  // Three windows' worth: the first 100,000 bytes go at once and the rest needs two grants from
  // the peer.
  auto sent = start_task(send_on(&s, Message::of_binary(std::string(300'000, 'q'))));

  for (int round = 0; round < 3; ++round) {
    std::size_t got = 0;
    // Sizes are added up instead of expecting certain frames, since how a window is cut into
    // fragments does not matter here. Overshooting 100,000 would fail the check after the loop.
    while (got < 100'000) {
      auto w = peer_.next_frame();
      ASSERT_TRUE(w && w->type == DATA) << "round " << round;
      got += w->payload.size();
    }
    EXPECT_EQ(got, 100'000u);
    // The last round grants nothing, which leaves the window at 0 for the checks below.
    if (round == 2) break;
    ASSERT_TRUE(eventually([&] { return s.send_window() == 0; }));
    EXPECT_EQ(sent.wait_for(0s), std::future_status::timeout) << "the sender waits for credit";
    EXPECT_EQ(peer_.pending(), 0u) << "nothing beyond the window was written";
    peer_.send_frame(s.id(), WINDOW, 0, be32(100'000));
  }
  EXPECT_TRUE(sent.get());

  // An empty message needs no window.
  ASSERT_TRUE(eventually([&] { return s.send_window() == 0; }));
  ASSERT_TRUE(start_task(send_on(&s, Message::of_text(""))).get());
  auto e = peer_.next_frame();
  EXPECT_EQ(e->type, DATA);
  // The frame is a bare header; 0x01 without 0x02 tells the peer that a whole, empty text message
  // has arrived.
  EXPECT_EQ(e->flags, 0x01);
  EXPECT_TRUE(e->payload.empty());

  // A sender waiting at window 0 fails with the stream's end when the peer closes it.
  auto waiting = start_task(send_on(&s, Message::of_binary("x")));
  peer_.send_frame(s.id(), CLOSE, 0, R"({"code":4000,"reason":"bye"})");
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().end, StreamEnd::peer(4000, "bye"));
}

TEST_F(MuxSession, CreditsAtHalfTheWindowAndOnlyForTakenMessages) {
  start();  // window 262,144
  MuxStream s = open();
  // Half the window is 131,072 bytes. This message is one byte short of it, so taking it must not
  // produce a WINDOW yet.
  peer_.send_frame(s.id(), DATA, 0, std::string(131'071, 'a'));
  auto m = start_task(recv_on(&s)).get();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data.size(), 131'071u);
  EXPECT_FALSE(m->text);

  // Unread messages are not credited: the peer is stopped after one window.
  peer_.send_frame(s.id(), DATA, 0x01, "b");
  peer_.send_frame(s.id(), PING, 0);  // a barrier: its PONG shows the DATA was handled
  auto pong = peer_.next();
  ASSERT_TRUE(pong && pong->type == PONG);
  // The PONG was the first thing written and nothing follows it, so the byte that would complete
  // the half window earned no credit while it lay unread.
  EXPECT_EQ(peer_.pending(), 0u);

  m = start_task(recv_on(&s)).get();
  ASSERT_TRUE(m && m->text && m->data == "b");
  auto w = peer_.next_frame();
  ASSERT_TRUE(w && w->type == WINDOW);
  EXPECT_EQ(w->id, s.id());
  // One WINDOW covers both taken messages: 131,071 + 1.
  EXPECT_EQ(read_be32(w->payload), 131'072u);

  // Fragments before the last are credited as they arrive, without a receive.
  peer_.send_frame(s.id(), DATA, 0x02, std::string(65'536, 'c'));
  // The second fragment brings the uncredited bytes to 65,536 + 65,536 = 131,072, which is half
  // the window, while the message itself is still unfinished.
  peer_.send_frame(s.id(), DATA, 0x02, std::string(65'536, 'c'));
  w = peer_.next_frame();
  ASSERT_TRUE(w && w->type == WINDOW);
  EXPECT_EQ(read_be32(w->payload), 131'072u);
}

TEST_F(MuxSession, CarriesManyStreamsWithInterleavedData) {
  auto c = config();
  // Less than half of the 150,000 bytes each stream sends, so every sender runs out of window on
  // the way and depends on credit.
  c.window = 65'536;
  c.max_fragment = 16'384;
  start(c);
  constexpr int kStreams = 32;
  constexpr std::size_t kSize = 150'000;
  std::vector<std::future<std::expected<MuxStream, OpenError>>> opening;
  for (int i = 0; i < kStreams; ++i) opening.push_back(start_task(open_on(*session_, "s" + std::to_string(i))));
  // The opens run at the same time, so their OPEN frames may come in any order; the ids are
  // collected in a set and checked afterwards.
  std::set<std::uint32_t> ids;
  for (int i = 0; i < kStreams; ++i) {
    auto w = peer_.next_frame();
    ASSERT_TRUE(w && w->type == OPEN);
    ids.insert(w->id);
    peer_.send_frame(w->id, OPENED, 0);
  }
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kStreams));
  for (auto id : ids) EXPECT_EQ(id % 2, 1u);
  std::vector<MuxStream> streams;
  for (auto& f : opening) {
    auto r = f.get();
    ASSERT_TRUE(r);
    streams.push_back(std::move(*r));
  }

  // The bytes depend on the stream: id 1 starts at 31 and id 3 at 93. Data delivered to the wrong
  // stream, or out of order, therefore cannot compare equal.
  auto content = [](std::uint32_t id) {
    std::string s(kSize, '\0');
    for (std::size_t i = 0; i < kSize; ++i) s[i] = static_cast<char>((id * 31 + i) & 0xff);
    return s;
  };
  std::vector<std::future<std::expected<void, SendError>>> sending;
  // Each coroutine holds a pointer into `streams`, so the vector must not grow or shrink until the
  // futures are done.
  for (auto& s : streams) sending.push_back(start_task(send_on(&s, Message::of_binary(content(s.id())))));

  std::map<std::uint32_t, std::string> got;
  std::set<std::uint32_t> done;
  std::uint32_t last = 0;
  int switches = 0;
  while (done.size() < static_cast<std::size_t>(kStreams)) {
    auto w = peer_.next_frame();
    ASSERT_TRUE(w && w->type == DATA);
    // A stream sends one message here, so any DATA after its last fragment would be an error.
    ASSERT_FALSE(done.contains(w->id));
    // The first frame counts as a switch too, because no stream has id 0. Streams served one after
    // another would give exactly 32 switches, so only a count above that proves interleaving.
    if (w->id != last) ++switches;
    last = w->id;
    got[w->id] += w->payload;
    // Hands back just what arrived, which keeps each sender moving without ever opening more than
    // its starting window.
    peer_.send_frame(w->id, WINDOW, 0, be32(static_cast<std::uint32_t>(w->payload.size())));
    if (!(w->flags & 0x02)) done.insert(w->id);
  }
  for (auto& f : sending) EXPECT_TRUE(f.get());
  for (auto& [id, data] : got) EXPECT_TRUE(data == content(id)) << "stream " << id;
  EXPECT_GT(switches, kStreams) << "frames of different streams interleave";

  // The other way: fragments of all streams interleaved by the peer.
  for (int part = 0; part < 3; ++part) {
    // Every stream gets part 0 before any gets part 1, so 32 half-joined messages exist side by
    // side. Stream 1 must end up with "1:0;1:1;1:2;".
    for (auto& s : streams) {
      peer_.send_frame(s.id(), DATA, part < 2 ? 0x02 : 0x00, std::to_string(s.id()) + ":" + std::to_string(part) + ";");
    }
  }
  std::vector<std::future<std::expected<Message, StreamEnd>>> receiving;
  for (auto& s : streams) receiving.push_back(start_task(recv_on(&s)));
  for (std::size_t i = 0; i < streams.size(); ++i) {
    auto m = receiving[i].get();
    ASSERT_TRUE(m);
    std::string id = std::to_string(streams[i].id());
    EXPECT_EQ(m->data, id + ":0;" + id + ":1;" + id + ":2;");
  }
}

TEST_F(MuxSession, ASmallMessageOvertakesAnotherStreamsQueuedWindow) {
  auto c = config();
  // The bulk message is as large as the window, so it is cut into 1024 fragments of 1024 bytes and
  // needs no credit to be queued whole.
  c.window = 1 << 20;
  c.max_fragment = 1024;
  start(c);
  MuxStream bulk = open("bulk");
  MuxStream small = open("small");
  // Held before the bulk send starts; otherwise some or all of its frames could be out before the
  // small message is queued.
  peer_.hold_writes();
  auto bulk_sent = start_task(send_on(&bulk, Message::of_binary(std::string(1 << 20, 'b'))));
  ASSERT_TRUE(peer_.wait_write_held());
  ASSERT_TRUE(eventually([&] { return bulk.send_window() == 0; })) << "the whole window is queued";
  EXPECT_EQ(bulk_sent.wait_for(0s), std::future_status::timeout) << "a large message's send returns once it was written";
  // The writer is still held here, so this send returns although its frame has not been written.
  ASSERT_TRUE(start_task(send_on(&small, Message::of_text("ping"))).get()) << "a small message returns at once";
  peer_.release_writes();

  // Counts the bulk frames ahead of the small one. A single queue in order of arrival would put
  // all 1024 in front.
  std::size_t bulk_frames = 0;
  for (;;) {
    auto w = peer_.next_frame();
    ASSERT_TRUE(w && w->type == DATA);
    if (w->id == small.id()) {
      EXPECT_EQ(w->payload, "ping");
      break;
    }
    ++bulk_frames;
  }
  EXPECT_LT(bulk_frames, 1024u) << "the small message went out before the bulk window drained";
  // The loop stopped reading early, but this still completes: the window already covers every
  // fragment, and the writes do not wait for the test to take them.
  EXPECT_TRUE(bulk_sent.get());
}

TEST_F(MuxSession, AStreamsCloseFollowsTheDataItSentBeforeIt) {
  auto c = config();
  c.max_fragment = 1000;
  start(c);
  MuxStream s = open();
  peer_.hold_writes();
  // Gives the writer a frame to be stuck on, so that the larger message after it has to queue.
  ASSERT_TRUE(start_task(send_on(&s, Message::of_binary("first"))).get());
  ASSERT_TRUE(peer_.wait_write_held());
  // Returns with its fragments still queued behind the held write.
  ASSERT_TRUE(start_task(send_on(&s, Message::of_binary(std::string(30'000, 'q')))).get());
  // Called while the 30 fragments of 1000 bytes still wait. A CLOSE that jumped the queue would
  // cut the message short at the peer.
  s.close(4000, "done");
  peer_.release_writes();

  std::size_t data = 0;
  for (;;) {
    auto w = peer_.next_frame();
    ASSERT_TRUE(w && w->kind == Written::Frame);
    if (w->type == CLOSE) {
      EXPECT_EQ(w->payload, R"({"code":4000,"reason":"done"})");
      break;
    }
    ASSERT_EQ(w->type, DATA);
    data += w->payload.size();
  }
  // 5 bytes of "first" and the 30,000 after it.
  EXPECT_EQ(data, 30'005u) << "every byte sent before the close went out before it";
}

TEST_F(MuxSession, HandsOutPeerStreamsAndRefusesBadOnes) {
  // Set up before the session starts, so that it sees the warnings counted below.
  testing_support::LogCapture logs("warn");
  auto c = config();
  c.max_streams = 2;
  start(c);

  // Id 0 belongs to the session itself and odd ids to this side's own opens, so the peer may use
  // neither. Both are logged and skipped without an answer.
  peer_.send_frame(0, OPEN, 0, "zero");
  peer_.send_frame(9, OPEN, 0, "odd");
  peer_.send_frame(2, OPEN, 0, R"({"kind":"x"})");
  // Frames are handled in order, so once stream 2 comes out as the first event, both bad ones have
  // been dealt with and the log count is settled.
  auto ev = start_task(pop_on(&*incoming_)).get();
  ASSERT_TRUE(ev && ev->kind == zv_mux::IncomingEvent::Kind::Stream);
  EXPECT_EQ(ev->stream->payload, R"({"kind":"x"})");
  EXPECT_EQ(ev->stream->stream.id(), 2u);
  EXPECT_EQ(logs.count("忽略编号不合法的 OPEN"), 2u);

  peer_.send_frame(2, OPEN, 0, "again");  // a live id: ignored
  MuxStream mine = open();                // the table is now full: 2 and 1
  peer_.send_frame(4, OPEN, 0, "full");
  auto w = peer_.next_frame();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->id, 4u);
  EXPECT_EQ(w->payload, R"({"code":1013,"reason":"too many streams"})");
  // The same limit counts this side's opens, but here the caller just gets an error and no OPEN is
  // written.
  auto full = start_task(open_on(*session_, "local")).get();
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().to_string(), "stream 数已满");
  EXPECT_EQ(peer_.pending(), 0u) << "a full table sends nothing";

  ev->stream->reject(4404, "unsupported stream");
  w = peer_.next_frame();
  EXPECT_EQ(w->id, 2u);
  EXPECT_EQ(w->type, CLOSE);
  EXPECT_EQ(w->payload, R"({"code":4404,"reason":"unsupported stream"})");

  // Dropping an open handle closes it with 1000.
  { MuxStream gone = std::move(mine); }
  w = peer_.next_frame();
  EXPECT_EQ(w->id, 1u);
  EXPECT_EQ(w->payload, R"({"code":1000})");

  incoming_.reset();  // nobody takes streams any more
  // Streams 2 and 1 are gone by now, so the table has room. Otherwise the answer would be 1013 for
  // a full table instead of 1011.
  peer_.send_frame(6, OPEN, 0, "late");
  w = peer_.next_frame();
  EXPECT_EQ(w->id, 6u);
  EXPECT_EQ(w->payload, R"({"code":1011,"reason":"not accepting streams"})");
}

TEST_F(MuxSession, EndsStreamsOnThePeersCloseAndSendsNothingBack) {
  start();
  // An empty payload, one that cannot be read and a code of 0 all end the stream with 1000. A
  // readable reason is kept even when its code is replaced, and the array form counts as much as
  // the object.
  struct Case {
    std::string payload;
    StreamEnd end;
  } cases[] = {
      {"", StreamEnd::peer(1000, "")},
      {R"({"code":0,"reason":"x"})", StreamEnd::peer(1000, "x")},
      {"not json", StreamEnd::peer(1000, "")},
      {R"([4410,"done"])", StreamEnd::peer(4410, "done")},
  };
  for (const auto& c : cases) {
    MuxStream s = open();
    // The CLOSE arrives behind unread data. The first receive must still give the message, and
    // only the next one reports the end.
    peer_.send_frame(s.id(), DATA, 0, "before");
    peer_.send_frame(s.id(), CLOSE, 0, c.payload);
    auto m = start_task(recv_on(&s)).get();
    ASSERT_TRUE(m) << c.payload;
    EXPECT_EQ(m->data, "before");
    auto e = start_task(recv_on(&s)).get();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), c.end) << c.payload;
    EXPECT_EQ(s.ended(), c.end);
    s.close(1000, "late");  // already ended: nothing goes out
  }
  // A PING as a barrier: anything the session had sent for the last stream would stand in front of
  // the PONG. For the earlier ones, open() already checked that the next frame was an OPEN.
  peer_.send_frame(0, PING, 0);
  auto w = peer_.next();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->type, PONG) << "no CLOSE came back for any of them";
}

TEST_F(MuxSession, AnswersPingsAndDeliversNotifications) {
  start();
  // The id, flags and payload of this PING are all set, to show that none of them is echoed: the
  // PONG is a bare header on stream 0.
  peer_.send_frame(5, PING, 0x03, "payload");
  auto w = peer_.next();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->id, 0u);
  EXPECT_EQ(w->type, PONG);
  EXPECT_EQ(w->flags, 0);
  EXPECT_TRUE(w->payload.empty());

  peer_.send_frame(3, NOTIFY, 0, "ignored");
  // The length is given because the literal would otherwise end at its first zero byte.
  peer_.send(std::string("\0\0\0", 3));       // too short for a frame
  peer_.send_frame(0, 42, 0, "unknown type");
  peer_.send_frame(0, NOTIFY, 0, R"({"kind":"exec_sessions"})");
  // The first event is the last frame sent, so the four before it were dropped without ending the
  // session.
  auto ev = start_task(pop_on(&*incoming_)).get();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->kind, zv_mux::IncomingEvent::Kind::Notify);
  EXPECT_EQ(ev->payload, R"({"kind":"exec_sessions"})");
}

TEST_F(MuxSession, ReplacesInvalidUtf8InTextAndClosesOversizedMessages) {
  auto c = config();
  c.max_message = 10;
  start(c);
  MuxStream s = open();
  // The literal is split because "\xffb" would be read as one longer hex escape. 0xFF cannot occur
  // in UTF-8, so it is replaced by U+FFFD, the three bytes EF BF BD.
  peer_.send_frame(s.id(), DATA, 0x01, "a\xff" "b");
  auto m = start_task(recv_on(&s)).get();
  ASSERT_TRUE(m && m->text);
  EXPECT_EQ(m->data, "a\xEF\xBF\xBD" "b");

  peer_.send_frame(s.id(), DATA, 0x02, std::string(6, 'x'));
  // 6 + 5 = 11 passes the limit of 10.
  peer_.send_frame(s.id(), DATA, 0x00, std::string(5, 'x'));
  auto w = peer_.next_frame();
  while (w && w->type == WINDOW) w = peer_.next_frame();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->type, CLOSE);
  EXPECT_EQ(w->payload, R"({"code":1009,"reason":"message too big"})");
  auto e = start_task(recv_on(&s)).get();
  ASSERT_FALSE(e);
  // The end counts as local because this side closed the stream, though it was the peer's data
  // that caused it.
  EXPECT_EQ(e.error(), StreamEnd::local(1009, "message too big"));
  EXPECT_FALSE(session_->is_closed()) << "only the stream ends";
}

TEST_F(MuxSession, DeclaresASilentPeerDead) {
  start();  // ping 20 s, idle 60 s
  auto ended = start_task(end_of(*session_));
  // Waits until the keepalive sleeps again before moving the clock. A jump made while it is still
  // busy would be missed by its next sleep, and the ticks would no longer match the pings.
  auto tick = [&](int s) {
    ASSERT_TRUE(eventually([&] { return clock_->sleepers() >= 1; }));
    clock_->advance(std::chrono::seconds(s));
  };
  for (int i = 0; i < 3; ++i) {
    tick(20);
    auto w = peer_.next();
    ASSERT_TRUE(w && w->type == PING) << "a PING every tick";
    EXPECT_EQ(w->id, 0u);
    EXPECT_TRUE(w->payload.empty());
  }
  peer_.send_frame(0, PONG, 0);  // binary traffic refreshes the arrival time
  // A barrier: its PONG shows that the frames before it were handled, so the last arrival is fixed
  // at 60 s before the clock moves on.
  peer_.send_frame(0, PING, 0);
  ASSERT_EQ(peer_.next()->type, PONG);
  tick(20);
  EXPECT_EQ(peer_.next()->type, PING);
  tick(20);
  EXPECT_EQ(peer_.next()->type, PING);
  tick(20);  // exactly 60 s of silence is still alive
  EXPECT_EQ(peer_.next()->type, PING);
  // Counted from the arrival at 60 s, the ticks to 80, 100 and 120 s make at most 60 s of silence.
  // This one reaches 140 s, so 80 s of silence pass the limit.
  tick(20);
  auto w = peer_.next();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->kind, Written::Close);
  EXPECT_EQ(w->code, 1001);
  EXPECT_EQ(w->payload, "heartbeat timeout");
  EXPECT_EQ(peer_.next()->kind, Written::Ended);
  // The end carries no code although 1001 went out to the peer, and the last flag sets it apart
  // from the other ends in these tests.
  EXPECT_EQ(ended.get(), (SessionEnd{std::nullopt, "heartbeat timeout", true, true}));
}

TEST_F(MuxSession, EndsEveryStreamAndOpenWhenTheConnectionCloses) {
  start();
  MuxStream s = open();
  peer_.send_frame(s.id(), DATA, 0, "queued");
  auto pending = start_task(open_on(*session_, "pending"));
  // Reading the OPEN makes sure the open is already waiting for its answer when the connection
  // closes, instead of failing at the start.
  ASSERT_TRUE(peer_.next_frame());
  peer_.send_close(4401, "unauthorized");
  auto p = pending.get();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().to_string(), "mux 连接已断开");
  EXPECT_EQ(start_task(end_of(*session_)).get(), (SessionEnd{4401, "unauthorized", false, false}));
  EXPECT_TRUE(session_->is_closed());

  // What arrived before the connection closed can still be received; the loss shows only once the
  // queue is empty.
  auto m = start_task(recv_on(&s)).get();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "queued");
  auto e = start_task(recv_on(&s)).get();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), StreamEnd::lost());
  auto sent = start_task(send_on(&s, Message::of_text("x"))).get();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().end, StreamEnd::lost());
  // An open begun after the end fails as Closed instead of waiting for an answer that cannot come.
  auto again = start_task(open_on(*session_, "after")).get();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, OpenError::Kind::Closed);
}

TEST_F(MuxSession, ClosesWithItsOwnCodeAndKeepsTheFirstCause) {
  start();
  session_->close(1001, "shutdown");
  auto w = peer_.next();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->kind, Written::Close);
  EXPECT_EQ(w->code, 1001);
  EXPECT_EQ(w->payload, "shutdown");
  EXPECT_EQ(peer_.next()->kind, Written::Ended);
  // A second close neither writes anything nor replaces the cause: the end keeps 1001 and
  // "shutdown".
  session_->close(1000, "moved");
  EXPECT_EQ(*session_->end(), (SessionEnd{1001, "shutdown", true, false}));
}

TEST_F(MuxSession, AFailedWriteEndsTheSession) {
  start();
  MuxStream s = open();
  // Set after open(), so the OPEN still goes out and the DATA frame is what fails.
  peer_.fail_writes();
  (void)start_task(send_on(&s, Message::of_text("x"))).get();
  // The send's own result is not checked, because a small message returns before it is written and
  // may well report success. The failure has to show in the session's end, without a code as no
  // Close was exchanged.
  EXPECT_EQ(start_task(end_of(*session_)).get(), (SessionEnd{std::nullopt, "write failed", false, false}));
}

}  // namespace
