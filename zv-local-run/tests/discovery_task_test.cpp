// The session-change discovery task against the loopback fake server through the real server
// client, with a scripted notification link, a recording apply side and a manual clock.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "device_mux/device_mux.h"
#include "eventually.h"
#include "fake_server.h"
#include "json/parse.h"
#include "json/write.h"
#include "local_exec/discovery/cursor.h"
#include "local_exec/discovery/discovery_host.h"
#include "local_exec/discovery/strategy.h"
#include "rt/notify.h"
#include "rt/runtime.h"
#include "store/store.h"
#include "temp_dir.h"
#include "zorvick/client.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using device_mux::LinkInfo;
using testing_support::eventually;
using testing_support::Reply;

// The feed route is asked with since_rev and limit, the list route below with wait_seconds and
// since_digest.
constexpr const char* kChanges = "/machine/v1/session-changes";
constexpr const char* kExecSessions = "/machine/v1/exec-sessions";

// The link as a test sets it, and notices it sends.
class ScriptedLink final : public device_mux::NotifySource {
 public:
  // With with_mux false, subscribe() gives no receiver, as when no device link exists at all.
  explicit ScriptedLink(LinkInfo info, bool with_mux = true) : info_(info), with_mux_(with_mux) {}

  LinkInfo link() override {
    std::lock_guard lock(m_);
    return info_;
  }
  asio::awaitable<void> link_changed(LinkInfo previous) override {
    for (;;) {
      // The wait is taken before the link is read, so that a change between the comparison and the
      // co_await is not missed. After each wake the link is compared again, because a wake alone
      // doesn't prove a difference.
      auto wait = changed_.async_wait();
      if (link() != previous) co_return;
      co_await std::move(wait);
    }
  }
  std::optional<device_mux::NotifyReceiver> subscribe() override {
    if (!with_mux_) return std::nullopt;
    return notices_.subscribe();
  }

  void send(std::string_view json_text) {
    // Notices go through the real parser, so a test's JSON has to be one the task could receive. A
    // text that doesn't parse fails the test and sends nothing.
    auto n = discovery::MuxNotify::from_bytes(json_text);
    ASSERT_TRUE(n) << json_text;
    notices_.send(std::make_shared<const discovery::MuxNotify>(std::move(*n)));
  }

 private:
  std::mutex m_;
  LinkInfo info_;
  bool with_mux_;
  rt::Notify changed_;
  device_mux::Broadcast<device_mux::NotifyPtr> notices_{64};
};

// Keeps the session ids of each applied list in order of arrival. The task applies from a runtime
// thread while the test thread polls lists(), hence the mutex and the copy that lists() returns.
class RecordingApply final : public discovery::Apply {
 public:
  asio::awaitable<void> apply(std::vector<discovery::ExecSessionRef> sessions) override {
    std::lock_guard lock(m_);
    std::vector<std::string> ids;
    for (auto& s : sessions) ids.push_back(s.session_id);
    lists_.push_back(std::move(ids));
    co_return;
  }
  bool alive() override { return true; }
  std::vector<std::vector<std::string>> lists() {
    std::lock_guard lock(m_);
    return lists_;
  }

 private:
  std::mutex m_;
  std::vector<std::vector<std::string>> lists_;
};

// Supplies only the machine half of the scope. With user u1 the scope is "u1.m1", which makes the
// stored key "discovery.feed.u1.m1". Applied lists go to RecordingApply instead.
class MachineOnly final : public discovery::ExecSide {
 public:
  std::optional<std::string> machine_id() override { return "m1"; }
  asio::awaitable<void> apply_exec_sessions(std::vector<discovery::ExecSessionRef>) override { co_return; }
};

class DiscoveryTask : public ::testing::Test {
 protected:
  DiscoveryTask() : rt_(2, 1) {
    rt_.start();
    store_ = std::make_shared<store::SharedStore>(std::move(*store::Store::memory()));
    zorvick_ = std::make_shared<zorvick::Zorvick>(zorvick::Config::create(server_.base_url(), std::nullopt), store_,
                                                  clock_);
    // 3,600,000,000 ms is 1000 hours, far more than the minutes and the one hour by which tests
    // move the clock, so the token never runs out during a test.
    std::uint64_t far = static_cast<std::uint64_t>(clock_->now_ms()) + 3'600'000'000ULL;
    EXPECT_TRUE(rt::block_on(zorvick_->set_credentials("tok", far, std::string("u1"))));
  }
  ~DiscoveryTask() override {
    // The task must end before the members it works with are destroyed. The uninstall after it
    // matters to the test that installs a device link, which would otherwise outlast the fixture.
    stop();
    device_mux::uninstall();
  }

  // Builds a new Discovery over the same store_, so a second start finds the cursor that the first
  // one saved. Metrics begin anew. Call stop() before starting again, because cancel_ and task_
  // are overwritten here.
  void start(std::shared_ptr<device_mux::NotifySource> link) {
    auto api = std::make_shared<discovery::ZvDiscoveryApi>(zorvick_, exec_);
    // The random source always gives 0.5, which turns delays with a random part into exact numbers
    // that tests can step over.
    discovery::DiscoveryEnv env{clock_, [] { return 0.5; }};
    auto d = discovery::Discovery::create(api, apply_, std::move(link), std::make_shared<discovery::KvCursor>(store_),
                                          {}, logs_.path(), env);
    metrics_ = d->metrics;
    // The previous token stays cancelled after stop(), so each start needs its own.
    cancel_ = rt::CancelToken();
    task_ = rt::spawn_future(discovery::strategy::on_notify(d, cancel_));
  }
  void stop() {
    cancel_.cancel();
    // get() waits until the task has ended and leaves the future invalid. The valid() check
    // therefore lets the destructor call stop() again after a test has already done so.
    if (task_.valid()) task_.get();
  }

  // Requests keep the order in which the server recorded them, so an index into the result is the
  // number of the call on that route.
  std::vector<testing_support::RecordedRequest> to(std::string_view path) {
    std::vector<testing_support::RecordedRequest> out;
    for (auto& r : server_.requests())
      if (r.path() == path) out.push_back(r);
    return out;
  }
  bool requests_to(std::string_view path, std::size_t n) {
    // Waits for at least n requests. Where a test means exactly n, it compares the size of
    // to(path) as well.
    return eventually([&] { return to(path).size() >= n; });
  }
  std::string log_text() {
    std::string all;
    for (auto& f : std::filesystem::directory_iterator(logs_.path())) {
      std::ifstream in(f.path());
      all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }
  // Only lines written after the last mark_log() count.
  bool logged(std::string_view text) {
    return eventually([&] { return log_text().find(text, log_mark_) != std::string::npos; });
  }
  // The mark is an offset into the joined log text. A test that expects the same line twice sets
  // it in between, or the earlier line would satisfy the later check.
  void mark_log() { log_mark_ = log_text().size(); }
  // Lets the task reach its next sleep, then moves time on.
  void advance_when_sleeping(std::chrono::milliseconds d, std::size_t sleepers = 1) {
    // Time moved before the task sleeps would be lost, because the sleep would then count from the
    // later moment. Feed tests ask for two sleepers, the fallback wait and the wake tick, so that
    // both are in place.
    ASSERT_TRUE(eventually([&] { return clock_->sleepers() >= sleepers; }));
    clock_->advance(d);
  }

  testing_support::FakeServer server_;
  rt::Runtime rt_;
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  std::shared_ptr<store::SharedStore> store_;
  std::shared_ptr<zorvick::Zorvick> zorvick_;
  std::shared_ptr<MachineOnly> exec_ = std::make_shared<MachineOnly>();
  std::shared_ptr<RecordingApply> apply_ = std::make_shared<RecordingApply>();
  testing_support::TempDir logs_;
  std::shared_ptr<discovery::Metrics> metrics_;
  rt::CancelToken cancel_;
  std::future<void> task_;
  std::size_t log_mark_ = 0;
};

// A link that carries session changes and so puts the task in feed mode. The default LinkInfo{}
// leads to long polling instead.
const LinkInfo kFeedLink{true, true, true};

// The items are JSON text and must already be an array. For example, feed_page(7) gives head_rev
// 7, no items, and both reset and more false.
std::string feed_page(int head, std::string items = "[]", bool more = false) {
  return R"({"head_rev":)" + std::to_string(head) + R"(,"items":)" + items + R"(,"reset":false,"more":)" +
         (more ? "true" : "false") + "}";
}

// Each change describes a running session with the exec role, so a new id adds one entry to the
// applied list.
std::string feed_change(int rev, std::string id) {
  return R"({"rev":)" + std::to_string(rev) + R"(,"session_id":")" + id +
         R"(","source":"session","state":"running","roles":["exec"]})";
}

TEST_F(DiscoveryTask, FeedFollowsNoticesAndKeepsItsCursorAcrossARestart) {
  {
    // Plants a cursor of another user's scope. The lock is released at the end of the block,
    // before the task needs the store.
    auto g = store_->lock();
    ASSERT_TRUE(g->put("discovery.feed.other.m1", discovery::Saved{3, {}}));
  }
  server_.push("POST", kChanges, Reply::json(200, feed_page(7, "[" + feed_change(7, "s1") + "]")));
  server_.push("POST", kChanges, Reply::json(200, feed_page(9, "[" + feed_change(8, "s2") + "]")));
  auto link = std::make_shared<ScriptedLink>(kFeedLink);
  start(link);
  ASSERT_TRUE(requests_to(kChanges, 1));
  // No since_rev is sent: the entry planted for the other scope is not taken for this one's
  // cursor.
  EXPECT_EQ(to(kChanges)[0].body, R"({"limit":200})");
  ASSERT_TRUE(eventually([&] { return apply_->lists().size() == 1; }));
  EXPECT_EQ(apply_->lists()[0], std::vector<std::string>{"s1"});
  EXPECT_TRUE(logged("mode=feed pull trigger=enter reset=false applied=1 pages=1 cursor=7"));

  // A notice whose prev_rev lies beyond the cursor shows a gap and makes a pull from it.
  link->send(R"({"kind":"session_changes","rev":10,"prev_rev":8,"items":[]})");
  EXPECT_TRUE(logged("mode=feed notify_gap rev=10 prev_rev=8 cursor=7 notify_gap=1"));
  ASSERT_TRUE(requests_to(kChanges, 2));
  // The pull starts from the task's own cursor 7 and not from the notice's prev_rev 8, so change 8
  // is fetched too.
  EXPECT_EQ(to(kChanges)[1].body, R"({"since_rev":7,"limit":200})");
  // The next notice is judged by the cursor, so it may go out only once the pull has moved it. The
  // cursor follows head_rev 9, although the page's only change has rev 8.
  ASSERT_TRUE(eventually([&] { return metrics_->cursor == 9; }));

  // The same notice over cursor 9 is applied by itself: only the change beyond the cursor.
  link->send(R"({"kind":"session_changes","rev":10,"prev_rev":8,"items":[)" + feed_change(9, "x") + "," +
             feed_change(10, "s3") + "]}");
  // Change 9 is not beyond cursor 9 and "x" is left out. Change 10 is folded in and the cursor
  // becomes 10 without a request.
  ASSERT_TRUE(eventually([&] { return metrics_->cursor == 10; }));
  ASSERT_TRUE(eventually([&] { return apply_->lists().size() == 3; }));
  // Each list holds the whole view and not just what is new: first s1, then s1 and s2, then all
  // three.
  EXPECT_EQ(apply_->lists()[2], (std::vector<std::string>{"s1", "s2", "s3"}));
  // A notice that is not beyond the cursor changes nothing.
  link->send(R"({"kind":"session_changes","rev":10,"items":[]})");
  EXPECT_EQ(to(kChanges).size(), 2u);

  // stop() returns only after the task has ended, so the stored state read below no longer
  // changes.
  stop();
  {
    auto g = store_->lock();
    // The task has removed the other scope's entry and kept only its own.
    EXPECT_FALSE(g->get<discovery::Saved>("discovery.feed.other.m1").value());
    auto saved = g->get<discovery::Saved>("discovery.feed.u1.m1").value();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->rev, 10);
  }
  server_.push("POST", kChanges, Reply::json(200, feed_page(10)));
  start(link);
  ASSERT_TRUE(requests_to(kChanges, 3));
  // The new task continues from the stored rev 10 instead of asking for everything.
  EXPECT_EQ(to(kChanges)[2].body, R"({"since_rev":10,"limit":200})");
}

TEST_F(DiscoveryTask, DisabledFeedLongPollsForTenMinutes) {
  // Both refusals must lead to the same ten minutes of long polling. NOT_IMPLEMENTED does so even
  // with non-empty details, which would make NOT_FOUND an ordinary error.
  for (const char* refusal : {R"({"code":"NOT_FOUND"})", R"({"code":"NOT_IMPLEMENTED","details":{"a":1}})"}) {
    SCOPED_TRACE(refusal);
    mark_log();
    // The server's record runs on through both rounds, so feed requests are counted from here.
    std::size_t before = to(kChanges).size();
    unsigned status = std::string_view(refusal).find("IMPLEMENTED") != std::string_view::npos ? 501 : 404;
    server_.push("POST", kChanges, Reply::json(status, refusal));
    // The long poll never gets an answer, so the task leaves this mode only when the manual clock
    // says so.
    server_.on("POST", kExecSessions, Reply::never());
    start(std::make_shared<ScriptedLink>(kFeedLink));
    ASSERT_TRUE(logged("mode=feed session_changes_disabled"));
    ASSERT_TRUE(logged("switch from=feed why=disabled"));
    ASSERT_TRUE(requests_to(kExecSessions, 1));
    EXPECT_EQ(to(kExecSessions).back().body, R"({"wait_seconds":25})");
    // 599 s and then 1 s make the 600 s exact: no feed request a second before the end, one at the
    // end. The answer for it is queued in between, before the task can ask.
    advance_when_sleeping(599'000ms);
    server_.push("POST", kChanges, Reply::json(200, feed_page(1)));
    EXPECT_EQ(to(kChanges).size(), before + 1);
    clock_->advance(1'000ms);
    ASSERT_TRUE(requests_to(kChanges, before + 2));
    EXPECT_EQ(to(kChanges).back().body, R"({"limit":200})");
    stop();
  }
}

TEST_F(DiscoveryTask, ThreeFailedPullsDropTheCursorForAMinute) {
  server_.push("POST", kChanges, Reply::json(200, feed_page(5)));
  // The first pull succeeds and gives the task a cursor to lose. The next three fail one after
  // another.
  for (int i = 0; i < 3; ++i) server_.push("POST", kChanges, Reply::json(500, R"({"code":"BOOM"})"));
  server_.on("POST", kExecSessions, Reply::never());
  auto link = std::make_shared<ScriptedLink>(kFeedLink);
  start(link);
  ASSERT_TRUE(logged("pull trigger=enter"));
  // The notice causes the first failing pull at once, without waiting for the 60 s fallback.
  link->send(R"({"kind":"exec_sessions"})");
  ASSERT_TRUE(logged("mode=feed pull_failed trigger=exec_sessions fails=1 error=500 BOOM"));
  advance_when_sleeping(999ms);
  // The two requests are the pull on entry and the one that failed.
  EXPECT_EQ(to(kChanges).size(), 2u);  // the first retry waits 1 s (r = 0.5)
  clock_->advance(1ms);
  ASSERT_TRUE(logged("pull_failed trigger=retry fails=2 error=500 BOOM"));
  // The second retry waits twice as long as the first, 2 s after 1 s. The third failure in a row
  // ends the retries.
  advance_when_sleeping(2'000ms);
  ASSERT_TRUE(logged("pull_failed trigger=retry fails=3 error=500 BOOM"));
  EXPECT_TRUE(logged("mode=feed cursor_dropped cursor=-1"));
  EXPECT_TRUE(logged("switch from=feed why=disabled"));
  ASSERT_TRUE(requests_to(kExecSessions, 1));
  {
    auto g = store_->lock();
    // The stored cursor goes together with the one in memory, so a restart would not bring it
    // back.
    EXPECT_FALSE(g->get<discovery::Saved>("discovery.feed.u1.m1").value());
  }
  server_.push("POST", kChanges, Reply::json(200, feed_page(6)));
  // After failures the feed is tried again after 60 s, not after the ten minutes of a refusal. The
  // fifth request follows one good pull and three failed ones, and it has no since_rev because the
  // cursor is gone.
  advance_when_sleeping(60'000ms);
  ASSERT_TRUE(requests_to(kChanges, 5));
  EXPECT_EQ(to(kChanges).back().body, R"({"limit":200})");
}

TEST_F(DiscoveryTask, WithoutAMuxLongPollsAndSkipsAnUnchangedList) {
  // Both answers carry digest "d1", which is how the task sees that the second list is unchanged.
  const std::string answer = R"({"sessions":[{"session_id":"a","state":"running"}],"digest":"d1"})";
  server_.push("POST", kExecSessions, Reply::json(200, answer));
  server_.push("POST", kExecSessions, Reply::json(200, answer));
  server_.on("POST", kExecSessions, Reply::never());
  start(std::make_shared<ScriptedLink>(LinkInfo{}, /*with_mux=*/false));
  ASSERT_TRUE(requests_to(kExecSessions, 2));
  EXPECT_TRUE(logged("mode=longpoll switch from=- why=no_session_changes"));
  auto polls = to(kExecSessions);
  EXPECT_EQ(polls[0].body, R"({"wait_seconds":25})");
  // The digest of the last answer goes into the next poll, so that the server can compare.
  EXPECT_EQ(polls[1].body, R"({"wait_seconds":25,"since_digest":"d1"})");
  // An unchanged answer that comes back at once is followed by a pause of 2 s, here 1,999 ms and 1
  // ms. Without the pause the task would ask again and again with no rest. The list is applied
  // only once.
  advance_when_sleeping(1'999ms);
  EXPECT_EQ(apply_->lists(), (std::vector<std::vector<std::string>>{{"a"}}));
  EXPECT_EQ(to(kExecSessions).size(), 2u);
  clock_->advance(1ms);
  ASSERT_TRUE(requests_to(kExecSessions, 3));
  EXPECT_EQ(apply_->lists().size(), 1u);
  EXPECT_TRUE(to(kChanges).empty());
}

TEST_F(DiscoveryTask, PagesResetsAndFallbackPulls) {
  // The first page says "more", so a second request follows from its head: since_rev 3. The log
  // counts both as one pull with two pages and two changes.
  server_.push("POST", kChanges, Reply::json(200, feed_page(3, "[" + feed_change(1, "a") + "]", true)));
  server_.push("POST", kChanges, Reply::json(200, feed_page(5, "[" + feed_change(4, "b") + "]")));
  start(std::make_shared<ScriptedLink>(kFeedLink));
  ASSERT_TRUE(logged("pull trigger=enter reset=false applied=2 pages=2 cursor=5"));
  EXPECT_EQ(to(kChanges)[1].body, R"({"since_rev":3,"limit":200})");

  // "more" with a head that does not move past the cursor stops after one page; a quiet
  // fallback pull logs nothing.
  mark_log();
  server_.push("POST", kChanges, Reply::json(200, feed_page(5, "[]", true)));
  // 60 s is the fallback interval, after which the feed is pulled although no notice came.
  advance_when_sleeping(60'000ms, 2);
  ASSERT_TRUE(requests_to(kChanges, 3));
  // A reset brings the full list under "sessions" instead of changes under "items". It replaces
  // the view, so a and b disappear and only c is left. The log says applied=0 because no single
  // change was folded in.
  server_.push("POST", kChanges,
               Reply::json(200, R"({"head_rev":8,"reset":true,"sessions":[{"session_id":"c","state":"running"}]})"));
  advance_when_sleeping(60'000ms, 2);
  ASSERT_TRUE(logged("pull trigger=fallback reset=true applied=0 pages=1 cursor=8 notify_gap=0 notify_miss=0"));
  EXPECT_EQ(to(kChanges).size(), 4u);
  // The two-page pull on entry applied one list and the reset another. The quiet pull between them
  // applied none.
  ASSERT_TRUE(eventually([&] { return apply_->lists().size() == 2; }));
  EXPECT_EQ(apply_->lists()[1], std::vector<std::string>{"c"});
  // A fallback pull that finds changes means a notice was missed.
  server_.push("POST", kChanges, Reply::json(200, feed_page(9, "[" + feed_change(9, "d") + "]")));
  advance_when_sleeping(60'000ms, 2);
  // Only this pull counts as a missed notice. The reset before it left notify_miss at 0.
  ASSERT_TRUE(logged("pull trigger=fallback reset=false applied=1 pages=1 cursor=9 notify_gap=0 notify_miss=1"));
}

TEST_F(DiscoveryTask, LegacyNoticesAndCredentialPulls) {
  // Every pull gets the same head 4 and no items, so the pulls can be told apart only by their
  // trigger in the log.
  server_.on("POST", kChanges, Reply::json(200, feed_page(4)));
  auto link = std::make_shared<ScriptedLink>(kFeedLink);
  start(link);
  ASSERT_TRUE(requests_to(kChanges, 1));
  link->send(R"({"kind":"session_changes","rev":4,"items":[]})");
  link->send(R"({"kind":"exec_sessions"})");  // within 3 s of a feed notice: a duplicate
  ASSERT_TRUE(eventually([&] { return metrics_->notify_legacy_dup == 1; }));
  // 4 s takes the clock past the 3 s in which an exec_sessions notice counts as a duplicate, so
  // the next one makes a pull.
  advance_when_sleeping(4'000ms, 2);
  link->send(R"({"kind":"exec_sessions"})");
  ASSERT_TRUE(logged("pull trigger=exec_sessions"));
  // One pull on entry and one for the later notice. The duplicate made none.
  EXPECT_EQ(to(kChanges).size(), 2u);

  std::uint64_t far = static_cast<std::uint64_t>(clock_->now_ms()) + 3'600'000'000ULL;
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() >= 2; }));
  // The user stays u1 and only the token is new, so the scope and its cursor remain while the task
  // pulls once.
  ASSERT_TRUE(rt::block_on(zorvick_->set_credentials("tok2", far, std::string("u1"))));
  ASSERT_TRUE(logged("pull trigger=token"));
  advance_when_sleeping(10'000ms, 2);
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() >= 2; }));
  ASSERT_TRUE(rt::block_on(zorvick_->set_credentials("tok3", far, std::string("u1"))));
  // The second credentials came 10 s after the first: no pull of their own.
  link->send(R"({"kind":"exec_sessions"})");
  // The four pulls are those for entry, the earlier notice, the first new token and this notice.
  ASSERT_TRUE(requests_to(kChanges, 4)) << log_text() << to(kChanges).size();
  // The inner search finds the first token pull and the outer one looks beyond it. Finding nothing
  // shows that the third token caused no pull.
  EXPECT_EQ(log_text().find("trigger=token", log_text().find("trigger=token") + 1), std::string::npos);
}

TEST_F(DiscoveryTask, ASleepOfTheComputerMakesAPull) {
  server_.on("POST", kChanges, Reply::json(200, feed_page(2)));
  start(std::make_shared<ScriptedLink>(kFeedLink));
  ASSERT_TRUE(logged("pull trigger=enter"));
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() >= 2; }));
  clock_->set_now_ms(clock_->now_ms() + 3'600'000);  // an hour of wall time, no monotonic time
  // At the 5 s tick the wall clock has gained an hour more than the monotonic one, which the task
  // takes for a sleep of the computer. It pulls at once, because notices sent meanwhile may not
  // have arrived.
  clock_->advance(5'000ms);                           // the wake tick re-arms the wait
  ASSERT_TRUE(logged("pull trigger=wake"));
  EXPECT_EQ(to(kChanges).size(), 2u);
}

// The device link's own framing: stream 0, type 8 carries a notice.
std::string notice_frame(const std::string& payload) {
  // The list of characters builds all eight header bytes. A string literal passed as a C string
  // would end at its first zero.
  return std::string{0, 0, 0, 0, 8, 0, 0, 0} + payload;
}

// Hands the device link fixed addresses and a token, so the link can connect to the fake server
// without asking any service.
class LinkRemote final : public device_mux::DeviceMuxRemote {
 public:
  explicit LinkRemote(devices::DeviceChannels c) : channels_(std::move(c)) {}
  asio::awaitable<std::expected<devices::DeviceChannels, std::string>> channels() override { co_return channels_; }
  asio::awaitable<std::optional<std::string>> token() override { co_return std::string("tok"); }

 private:
  devices::DeviceChannels channels_;
};

TEST_F(DiscoveryTask, FollowsNoticesOfTheInstalledDeviceLink) {
  devices::DeviceChannels addresses;
  addresses.interactive_url = server_.base_url() + "/gw/i";
  addresses.bulk_url = server_.base_url() + "/gw/b";
  addresses.session_changes = true;
  device_mux::MuxEnv env;
  // The link has a manual clock of its own that nobody moves, so its timers don't come due during
  // the test.
  env.clock = std::make_shared<rt::ManualClock>();
  env.rand01 = [] { return 0.5; };
  // The lookup finds no variable, so proxy settings of the computer running the test can't
  // redirect the connection.
  env.resolver = std::make_shared<const proxy::Resolver>(
      proxy::Resolver::from_sources([](std::string_view) { return std::optional<std::string>(); }, std::nullopt));
  auto options = device_mux::MuxOptions::defaults();
  options.helper_version = "0.1.0+0150";
  auto mux = device_mux::install(std::make_shared<LinkRemote>(addresses), options, env);
  ASSERT_TRUE(mux);
  std::shared_ptr<testing_support::FakeWsPeer> interactive;
  // The link opens two sockets and they may arrive in either order, so the path decides which is
  // the interactive one. Both must have their hello answered with a conn_id.
  for (int i = 0; i < 2; ++i) {
    auto peer = server_.next_ws();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->next());  // the hello
    peer->send_text(R"({"conn_id":"c1"})");
    if (peer->handshake().path() == "/gw/i") interactive = peer;
  }
  ASSERT_TRUE(interactive);
  // The task chooses its mode from the link, so it may start only once the link reports session
  // changes. Earlier it would begin with long polling.
  ASSERT_TRUE(eventually([&] { return mux->link() == kFeedLink; }));

  server_.push("POST", kChanges, Reply::json(200, feed_page(9, "[" + feed_change(9, "s1") + "]")));
  start(std::make_shared<device_mux::CurrentDeviceMux>(clock_));
  ASSERT_TRUE(eventually([&] { return apply_->lists().size() == 1; }));
  // prev_rev 9 equals the cursor that the pull left, so the notice is complete and is applied by
  // itself. That is why the feed route still shows one request at the end.
  interactive->send_binary(notice_frame(R"({"kind":"session_changes","rev":10,"prev_rev":9,"items":[)" +
                                        feed_change(10, "s2") + "]}"));
  ASSERT_TRUE(eventually([&] { return apply_->lists().size() == 2; }));
  EXPECT_EQ(apply_->lists()[1], (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(metrics_->cursor, 10);
  EXPECT_EQ(to(kChanges).size(), 1u);
}

}  // namespace
