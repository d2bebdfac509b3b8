// The exec channel's words on the wire: the hello byte for byte, welcome readings, close codes,
// the open call's body and answer, and what a failed open means.

#include <algorithm>

#include <fmt/format.h>

#include "device_mux/mux_options.h"
#include "exec_channel_support.h"
#include "json/object_builder.h"
#include "json_literal.h"
#include "local_exec/channel/frame_bound.h"
#include "local_exec/channel/frames.h"
#include "local_exec/channel/hello_frame.h"
#include "rt/cancel.h"

namespace exec_channel_test {
namespace {

using channel::ChannelEnd;
using testing_support::Reply;

using testing_support::json_of;

// Compares whole strings, so key order and the leaving out of unset keys are part of what is
// checked, not only the values.
TEST(ExecChannelFrames, HelloByteForByte) {
  channel::ChannelConfig c;
  c.session_id = "s1";
  c.device_id = "d1";
  c.roots = {"/w", "/x"};
  c.cwd = "/w";
  c.os = "linux";
  c.shell = "/bin/zsh";
  c.helper_version = "0.1.0+0150";
  // The first directory has an empty note and source id, and its entry leaves both keys out; the
  // second has both and shows their order.
  c.extra_dirs = {local_exec::ExtraDir{"/e", "E", "", ""}, local_exec::ExtraDir{"/f", "F", "n", "src"}};
  c.machine_id = "m1";
  c.supported_protocols = {"zv-exec/1", "zv-exec/2"};
  c.roles = {"exec"};
  c.user_claude_md = "hi";
  c.user_claude_md_truncated = true;
  // The part common to both hellos. The instance id is asked for at run time, so it cannot be
  // written into the expected text.
  const std::string head = R"({"type":"hello","protocol":"zv-exec/1","resumable_requests":true,"helper_instance_id":")" +
                           device_mux::helper_instance_id() +
                           R"(","read_image":true,"fetch_attachment":true,"remote_confirm":true,"session_id":"s1","device_id":"d1",)";
  EXPECT_EQ(hello_frame::hello_frame(c),
            head + R"("roots":["/w","/x"],"os":"linux","shell":"/bin/zsh","helper_version":"0.1.0+0150","cwd":"/w",)"
                   R"("machine_id":"m1","supported_protocols":["zv-exec/1","zv-exec/2"],"roles":["exec"],)"
                   R"("extra_dirs":[{"path":"/e","name":"E"},{"path":"/f","name":"F","note":"n","source_id":"src"}],)"
                   R"("user_claude_md":"hi","user_claude_md_truncated":true})");

  // On standby the roots are sent as an empty list, and cwd, the extra directories and
  // user_claude_md are left out although the config still holds them.
  c.standby = "needs_folder";
  // These three are cleared to show that an unset machine id and empty lists drop their keys
  // instead of sending null or [].
  c.machine_id.reset();
  c.supported_protocols.clear();
  c.roles.clear();
  EXPECT_EQ(hello_frame::hello_frame(c),
            head + R"("roots":[],"os":"linux","shell":"/bin/zsh","helper_version":"0.1.0+0150","standby":"needs_folder"})");
  // The summary is taken from the config and not from the frame, so it shows cwd and roots even on
  // standby. Of user_claude_md it gives only the length, 2 for "hi", never the text.
  EXPECT_EQ(hello_frame::hello_log_summary(c), R"(cwd=/w roots=["/w", "/x"] user_claude_md_present=true user_claude_md_bytes=2)");
}

TEST(ExecChannelFrames, WelcomeReadings) {
  struct Case {
    const char* welcome;
    channel::Negotiated n;
    channel::ResumeTerms r;
  };
  // A field that is missing, empty, zero, negative or of the wrong type falls back to its default
  // without affecting the others. retain_ms has a floor of 600 s: 599,999 is raised to it, while
  // 600,500 is kept.
  const Case cases[] = {
      {R"({})", {"zv-exec/1", 1'048'576}, {600s, false}},
      {R"({"protocol":"","max_frame_bytes":0,"retain_ms":-5})", {"zv-exec/1", 1'048'576}, {600s, false}},
      {R"({"protocol":"zv-exec/2","max_frame_bytes":4096,"retain_ms":600500,"resume_requests":true})",
       {"zv-exec/2", 4096}, {600'500ms, true}},
      {R"({"max_frame_bytes":-1,"retain_ms":1.5,"resume_requests":"yes"})", {"zv-exec/1", 1'048'576}, {600s, false}},
      {R"({"retain_ms":599999})", {"zv-exec/1", 1'048'576}, {600s, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(channel::negotiated(json_of(c.welcome)), c.n) << c.welcome;
    EXPECT_EQ(resume::negotiate(json_of(c.welcome)), c.r) << c.welcome;
  }
  EXPECT_EQ(channel::pong_frame(json_of(R"({"type":"ping","t":-7})")), R"({"type":"pong","t":-7})");
  EXPECT_EQ(channel::pong_frame(json_of(R"({"type":"ping","t":"x"})")), R"({"type":"pong","t":0})");
  // The largest unsigned 64-bit number does not fit a signed one, so it is treated like a t that
  // is no number.
  EXPECT_EQ(channel::pong_frame(json_of(R"({"type":"ping","t":18446744073709551615})")), R"({"type":"pong","t":0})");
}

// The largest answers of each kind, built as the session builds them: control characters cost
// six bytes each once escaped, so a capped text or listing can still outgrow the frame.
std::string frame_of(json::ObjectBuilder b) { return json::to_string(b.take()); }
// Names are /w/000, /w/001 and so on, each followed by name_bytes control characters. The three
// digits keep the names distinct and equally long for up to 1,000 files, so their escaped size is
// easy to work out.
std::string glob_result(std::size_t files, std::size_t name_bytes) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < files; ++i) names.push_back(fmt::format("/w/{:03}", i) + std::string(name_bytes, '\x01'));
  return frame_of(json::ObjectBuilder(6).add("type", "result").add("request_id", "g").add("ok", true)
                      .add("files", names).add("truncated", false).add("duration_ms", 7));
}

TEST(ExecChannelFrames, FramesOverTheBound) {
  const std::string too_large_g =
      R"({"type":"result","request_id":"g","ok":false,"error":{"code":"too_large","message":"结果超过单帧上限，无法发送"},"duration_ms":7})";
  // 60,000 control characters become about 360,000 bytes once escaped: far over the small bound of
  // 65,536, but under the default one.
  const std::string exec_result = frame_of(json::ObjectBuilder(9).add("type", "result").add("request_id", "g")
                                               .add("ok", true).add("exit_code", 0)
                                               .add("stdout", std::string(30'000, '\x1f'))
                                               .add("stderr", std::string(30'000, '\x02')).add("timed_out", false)
                                               .add("truncated", false).add("duration_ms", 7));
  // A newline is escaped as two characters, so this full chunk takes about 131,000 bytes on the
  // wire.
  const std::string output = frame_of(json::ObjectBuilder(5).add("type", "output").add("request_id", "g")
                                          .add("stream", "stdout").add("seq", 3)
                                          .add("data", std::string(65'536, '\n')));
  // Already a failure, with a message of 12,000 bytes once escaped. It is replaced by the
  // too_large failure and loses its own code, not_found.
  const std::string failure = frame_of(json::ObjectBuilder(5).add("type", "result").add("request_id", "g")
                                           .add("ok", false)
                                           .add("error", json::ObjectBuilder(2).add("code", "not_found")
                                                             .add("message", std::string(2'000, '\x04')).take())
                                           .add("duration_ms", 7));
  struct Case {
    const char* what;
    std::string frame;
    std::uint64_t limit;
    std::optional<std::string> sent;  // nothing: dropped
  };
  // A frame up to the limit is unchanged. Above it, a result becomes the too_large failure under
  // its own id, because the requester waits for an answer. Frames that are no result, or no JSON,
  // are dropped, and so is a result whose id alone is too long, since the replacement would repeat
  // that id and outgrow the limit too.
  const Case cases[] = {
      {"a frame of exactly the bound goes as it is", output, output.size(), output},
      {"command output of a full chunk over a small bound", output, 65'536, std::nullopt},
      {"a command's capped streams over a small bound", exec_result, 65'536, too_large_g},
      {"a failure whose message outgrows the bound", failure, 1'024, too_large_g},
      {"a listing of which not one name fits", glob_result(2, 2'000), 2'000, too_large_g},
      {"a request id that alone outgrows the bound",
       frame_of(json::ObjectBuilder(3).add("type", "result").add("request_id", std::string(2'000, 'x')).add("ok", true)),
       1'024, std::nullopt},
      {"a request state", frame_of(json::ObjectBuilder(3).add("type", "request_state")
                                       .add("request_id", std::string(2'000, '\x03')).add("status", "done")),
       1'024, std::nullopt},
      {"not JSON", std::string(2'000, '{'), 1'024, std::nullopt},
  };
  for (const Case& c : cases) {
    // An empty frame would fit any limit and show nothing, so this guards the way the cases are
    // built.
    ASSERT_GT(c.frame.size(), 0u);
    EXPECT_EQ(channel::fit_frame(c.frame, c.limit), c.sent) << c.what;
  }
  // Command results, reads and greps keep 30,000 characters a text: within the default bound
  // even when every character is escaped.
  EXPECT_LT(exec_result.size(), channel::kDefaultMaxFrame);
}

TEST(ExecChannelFrames, ListingCutToTheBound) {
  // 500 names of 400 escaped control characters: 1.2 MB against the default 1 MiB.
  const std::string full = glob_result(500, 400);
  // Makes sure the listing really is over the bound; otherwise it would pass uncut and the checks
  // below would mean nothing.
  ASSERT_GT(full.size(), channel::kDefaultMaxFrame);
  auto sent = channel::fit_frame(full, channel::kDefaultMaxFrame);
  ASSERT_TRUE(sent);
  ASSERT_LE(sent->size(), channel::kDefaultMaxFrame);
  // Both frames are parsed again, so names are compared as values and their escaping plays no
  // part.
  json::Value got = json_of(*sent);
  json::Value all = json_of(full);
  // kept and names refer into got and all, so neither value may be changed while they are in use.
  const json::Array& kept = got.find("files")->as_array();
  const json::Array& names = all.find("files")->as_array();
  ASSERT_FALSE(kept.empty());
  // Also a precondition for the end of the test, which reads the first name that was left out.
  ASSERT_LT(kept.size(), names.size());
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), names.begin())) << "the first names, in order";
  EXPECT_EQ(got.find("truncated")->as_bool(), true);
  EXPECT_EQ(json::to_string(*got.find("duration_ms")), "7");
  EXPECT_EQ(got.as_object().size(), all.as_object().size()) << "every key kept";
  // As many as fit: one name more would not.
  json::Value one_more = got;
  one_more.find("files")->as_array().push_back(names[kept.size()]);
  EXPECT_GT(json::to_string(one_more).size(), channel::kDefaultMaxFrame);
}

TEST(ExecChannelFrames, CloseCodesAndOpenErrors) {
  EXPECT_EQ(channel::on_close(1001), ChannelEnd{ChannelEnd::ServerRestart{}});
  EXPECT_EQ(channel::on_close(1012), ChannelEnd{ChannelEnd::ServerRestart{}});
  EXPECT_EQ(channel::on_close(4404), ChannelEnd::stop("session_gone"));
  EXPECT_EQ(channel::on_close(4409), ChannelEnd{ChannelEnd::ComputerNotRunning{}});
  EXPECT_EQ(channel::on_close(4412), ChannelEnd::stop("exec_site_changed"));
  EXPECT_EQ(channel::on_close(4413), ChannelEnd::stop("replaced"));
  // A code with no meaning of its own, such as an abnormal close, leads to a retry.
  EXPECT_EQ(channel::on_close(1006), ChannelEnd::retry());

  struct Case {
    const char* code;
    std::optional<std::string> reason;
    std::optional<std::uint16_t> status;
    std::optional<std::uint64_t> after;
    ChannelEnd end;
  };
  // The reason counts only together with its code: exec_disabled stops under CONFLICT but is
  // retried under FAILED_PRECONDITION. NOT_FOUND and UNAVAILABLE_COMPUTER decide without a reason.
  // ENV_NOT_READY means the computer is not running unless the reason is runtime_outdated. A wait
  // sent by the server is used as it is, and RATE_LIMITED without one waits 5 s.
  const Case cases[] = {
      {"CONFLICT", "exec_disabled", 409, {}, ChannelEnd::stop("exec_disabled")},
      {"FAILED_PRECONDITION", "exec_disabled", 412, {}, ChannelEnd::retry()},
      {"CONFLICT", "standby_unsupported", 409, {}, ChannelEnd::stop("standby_unsupported")},
      {"FAILED_PRECONDITION", "device_revoked", 412, {}, ChannelEnd::stop("device_revoked")},
      {"CONFLICT", "archived", 409, {}, ChannelEnd::stop("session_gone")},
      {"CONFLICT", "exec_target_changed", 409, {}, ChannelEnd::stop("exec_site_changed")},
      {"CONFLICT", "other", 409, {}, ChannelEnd::retry()},
      {"NOT_FOUND", {}, 404, {}, ChannelEnd::stop("session_gone")},
      {"ENV_NOT_READY", "runtime_outdated", 409, {}, ChannelEnd{ChannelEnd::RuntimeOutdated{"old"}}},
      {"ENV_NOT_READY", {}, 409, {}, ChannelEnd{ChannelEnd::ComputerNotRunning{}}},
      {"UNAVAILABLE_COMPUTER", {}, 409, {}, ChannelEnd{ChannelEnd::ComputerNotRunning{}}},
      {"BUSY", {}, 429, 12'000, ChannelEnd::retry(12'000)},
      {"RATE_LIMITED", {}, 400, {}, ChannelEnd::retry(5'000)},
      {"NETWORK", {}, {}, {}, ChannelEnd::retry()},
  };
  for (const Case& c : cases) {
    channel::OpenError e;
    e.code = c.code;
    e.reason = c.reason;
    e.status = c.status;
    e.retry_after_ms = c.after;
    // Every case has the same message, but only RuntimeOutdated carries it into the end.
    e.message = "old";
    EXPECT_EQ(channel::on_open_error(e), c.end) << c.code << " " << c.reason.value_or("-");
  }

  channel::OpenError net;
  net.code = "NETWORK";
  net.kind = "connect io=refused here";
  // 301 characters, the last of them a quote. The log keeps the first 120, so the quote after them
  // in the expected text is the closing one.
  net.message = std::string(300, 'm') + "\"";
  // Blanks within kind become commas, which keeps each key=value pair of the log line a single
  // word.
  EXPECT_EQ(net.log_detail(), "code=NETWORK status=- kind=connect,io=refused,here reason=- message=\"" +
                                  std::string(120, 'm') + "\"");
  // Unset optional fields print as a dash, while code and message are plain strings and print as
  // empty.
  EXPECT_EQ(channel::OpenError{}.log_detail(), "code= status=- kind=- reason=- message=\"\"");
}

TEST(ExecChannelFrames, Roles) {
  // No roles at all counts as serving exec; only a list without an exec or dispatch role, such as
  // mcp alone, does not.
  EXPECT_TRUE(channel::serves_exec({}));
  EXPECT_TRUE(channel::serves_exec({"mcp", "dispatch"}));
  EXPECT_FALSE(channel::serves_exec({"mcp"}));
}

// Calls the remote's open directly through block_on, so no WebSocket takes part in these tests.
class ExecChannelOpen : public ChannelFixture {};

TEST_F(ExecChannelOpen, BodyKeysInOrder) {
  // The id is known in every case of the table but is sent in only one of them, so its absence
  // elsewhere comes from the roles and not from a missing id.
  machine_->id = "m9";
  struct Case {
    std::optional<std::vector<std::string>> roles;
    std::optional<std::string> standby;
    const char* body;
  };
  // No entry for the session and an empty list give the same body. exec alone sends no machine id,
  // while adding mcp does. A standby open sends neither roles nor machine id, even with dispatch
  // set.
  const Case cases[] = {
      {std::nullopt, std::nullopt, R"({"session_id":"s1","device_id":"d1"})"},
      {std::vector<std::string>{}, std::nullopt, R"({"session_id":"s1","device_id":"d1"})"},
      {std::vector<std::string>{"exec"}, std::nullopt, R"({"session_id":"s1","device_id":"d1","roles":["exec"]})"},
      {std::vector<std::string>{"exec", "mcp"}, std::nullopt,
       R"({"session_id":"s1","device_id":"d1","roles":["exec","mcp"],"machine_id":"m9"})"},
      {std::vector<std::string>{"dispatch"}, "needs_folder",
       R"({"session_id":"s1","device_id":"d1","standby":"needs_folder"})"},
  };
  auto r = remote();
  for (const Case& c : cases) {
    {
      // The inner block releases the lock before the open below looks up the roles for s1.
      std::lock_guard lock(roles_->m);
      roles_->roles.clear();
      if (c.roles) roles_->roles["s1"] = *c.roles;
    }
    answer_open();
    auto got = rt::block_on(r->open_as("s1", "d1", c.standby));
    ASSERT_TRUE(got) << c.body;
    // back() is the request just made; those of earlier rounds stay in the list.
    EXPECT_EQ(server_.requests().back().body, c.body);
    EXPECT_EQ(server_.requests().back().header("Authorization"), "Bearer tok");
  }
  // Dispatch without a machine id sends none.
  machine_->id.reset();
  roles_->roles["s1"] = {"dispatch"};
  answer_open();
  ASSERT_TRUE(rt::block_on(r->open("s1", "d1")));
  EXPECT_EQ(server_.requests().back().body, R"({"session_id":"s1","device_id":"d1","roles":["dispatch"]})");
}

TEST_F(ExecChannelOpen, AnswersAndRefusals) {
  auto r = remote();
  const std::string path = "/v1/sessions/s1/local-exec:channel";
  // One answer covers several readings: a relative channel_url gets the server's base in front, an
  // empty standby counts as none, and the 3 in ops_allow is skipped while the words around it
  // stay.
  server_.push("POST", path,
               Reply::json(200, R"({"channel_url":"/ws/x","ticket":"t","standby":"","ops_allow":["read",3,"glob"],)"
                                R"("exec_policy":{"exec_enabled":false,"dispatch_enabled":true}})"));
  auto ok = rt::block_on(r->open("s1", "d1"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->channel_url, server_.base_url() + "/ws/x");
  EXPECT_FALSE(ok->standby);
  EXPECT_EQ(ok->ops_allow, (std::vector<std::string>{"read", "glob"}));
  ASSERT_TRUE(ok->exec_policy);
  EXPECT_EQ(ok->exec_policy->dispatch_enabled, true);

  // A 200 without a ticket is of no use to the channel. It is reported as DECODE with no status,
  // so it does not look like a refusal by the server.
  server_.push("POST", path, Reply::json(200, R"({"channel_url":"wss://a/b"})"));
  auto decode = rt::block_on(r->open("s1", "d1"));
  ASSERT_FALSE(decode);
  EXPECT_EQ(decode.error().code, "DECODE");
  EXPECT_FALSE(decode.error().status);

  // Here code and message sit inside an error object; the next answer has them at the top level,
  // and both forms are read.
  server_.push("POST", path, Reply::json(503, R"({"error":{"code":"BUSY","message":"later"}})"));
  auto busy = rt::block_on(r->open("s1", "d1"));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, "BUSY");
  EXPECT_EQ(busy.error().message, "later");
  EXPECT_EQ(busy.error().status, 503);
  EXPECT_FALSE(busy.error().reason);

  // An empty code is reported as UNKNOWN. Retry-After is in seconds, so 12 becomes 12,000 ms.
  Reply limited = Reply::json(429, R"({"code":"","details":{"reason":"slow"}})");
  limited.headers.emplace_back("Retry-After", "12");
  server_.push("POST", path, limited);
  auto lim = rt::block_on(r->open("s1", "d1"));
  ASSERT_FALSE(lim);
  EXPECT_EQ(lim.error().code, "UNKNOWN");
  EXPECT_EQ(lim.error().reason, "slow");
  EXPECT_EQ(lim.error().retry_after_ms, 12'000u);

  // The session id is one path segment whatever it holds.
  server_.push("POST", "/v1/sessions/a%2F..%2Fb/local-exec:channel",
               Reply::json(200, R"({"channel_url":"/ws/x","ticket":"t"})"));
  EXPECT_TRUE(rt::block_on(r->open("a/../b", "d1")));

  // No answer at all: the client's error code, and the failure's text as the kind.
  auto nowhere = std::make_shared<zorvick::Zorvick>(zorvick::Config::create("http://127.0.0.1:1", std::nullopt), store_);
  // Credentials valid for an hour are set first, so the open gets as far as the connection and
  // fails there.
  ASSERT_TRUE(rt::block_on(nowhere->set_credentials("tok", zorvick::now_ms() + 3'600'000, std::string("u7"))));
  // The temporary remote lives until the end of this statement, and block_on has returned by then,
  // so the coroutine does not outlast its object.
  auto down = rt::block_on(channel::ZvExecRemote(nowhere, roles_, machine_).open("s1", "d1"));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().code, "NETWORK");
  ASSERT_TRUE(down.error().kind);
  EXPECT_FALSE(down.error().kind->empty());
  EXPECT_FALSE(down.error().status);
}

// Five opens at once through the gate: at most four in flight, starts 200 ms apart, and a
// 429 with retry-after pushes the next start 12 s out.
class SlowRemote final : public channel::ExecRemote {
 public:
  explicit SlowRemote(std::shared_ptr<rt::ManualClock> c) : clock(std::move(c)) {}
  // Notes its start time, then waits until the test cancels release, and fails with a 429 that
  // asks for 12 s. Holding calls this way lets the test see how many the gate allows at once.
  boost::asio::awaitable<channel::OpenResult> open_as(std::string, std::string, std::optional<std::string>) override {
    {
      // The lock covers only the counters and is released before the co_await, as a mutex must not
      // stay held while the coroutine is suspended.
      std::lock_guard lock(m);
      starts.push_back(clock->mono_ms());
      max_in_flight = std::max(max_in_flight, ++in_flight);
    }
    auto waiting = release.cancelled();
    co_await std::move(waiting);
    {
      std::lock_guard lock(m);
      --in_flight;
    }
    channel::OpenError e;
    e.code = "BUSY";
    e.status = 429;
    e.retry_after_ms = 12'000;
    co_return std::unexpected(e);
  }
  boost::asio::awaitable<std::optional<std::string>> authorization() override { co_return std::nullopt; }
  // Takes the lock because the test polls this from its own thread while opens are running.
  std::size_t started() {
    std::lock_guard lock(m);
    return starts.size();
  }
  std::shared_ptr<rt::ManualClock> clock;
  std::mutex m;
  std::vector<std::int64_t> starts;
  int in_flight = 0, max_in_flight = 0;
  // One cancel frees the calls that wait now, and a later call passes straight through, which the
  // fifth open depends on.
  rt::CancelToken release;
};

TEST_F(ExecChannelOpen, GateSpacesAndLimitsOpens) {
  auto inner = std::make_shared<SlowRemote>(clock_);
  auto gate = std::make_shared<channel::SignGate>(channel::SignGateSettings{}, clock_);
  // The random source always gives 0, so the cool-down has no jitter and the exact sums below
  // hold.
  auto gated = std::make_shared<channel::GatedRemote>(inner, gate, [] { return 0.0; });
  std::vector<std::future<channel::OpenResult>> opens;
  for (int i = 0; i < 5; ++i) opens.push_back(rt::spawn_future(gated->open("s", "d")));
  // One start per 200 ms step; the fifth waits for a permit, not for the clock.
  for (std::size_t k = 1; k <= 4; ++k) {
    ASSERT_TRUE(testing_support::eventually([&] { return inner->started() == k; })) << k;
    // The clock may move only once the next open sleeps on it, or the step would be missed. After
    // the fourth start nobody sleeps on the clock, because the fifth open waits for a permit.
    ASSERT_TRUE(testing_support::eventually([&] { return k == 4 || clock_->sleepers() > 0; }));
    clock_->advance(200ms);
  }
  // The clock has moved a further 200 ms since the fourth start, so it is the limit of four, not
  // the spacing, that holds the fifth back.
  EXPECT_EQ(gate->in_flight(), 4u);
  inner->release.cancel();
  auto all_done = [&] {
    return std::ranges::all_of(opens, [](auto& f) { return f.wait_for(0s) == std::future_status::ready; });
  };
  // Steps of 1 s carry the clock over the 12 s cool-down that the first four failures set. Thirty
  // steps are more than enough and keep a stuck gate from hanging the test.
  for (int i = 0; i < 30 && !all_done(); ++i) {
    // The result is ignored: if nobody sleeps within half a second, the clock simply moves on and
    // the loop tries again.
    testing_support::eventually([&] { return clock_->sleepers() > 0 || all_done(); }, 500ms);
    clock_->advance(1s);
  }
  ASSERT_TRUE(all_done()) << inner->started() << " " << gate->in_flight() << " " << clock_->sleepers();
  for (auto& f : opens) EXPECT_FALSE(f.get());
  // starts is read without the lock from here on, as every open has finished.
  ASSERT_EQ(inner->starts.size(), 5u);
  EXPECT_EQ(inner->max_in_flight, 4);
  for (std::size_t i = 1; i < 5; ++i) EXPECT_GE(inner->starts[i] - inner->starts[i - 1], 200) << i;
  // The fifth open fails without the clock having moved, so its 12 s count from its own start.
  EXPECT_EQ(gate->next_allowed(), inner->starts[4] + 12'000);
  // A shorter cool-down never moves the next start earlier; without a server wait it is 5 s
  // and up to 1 s of jitter.
  gate->cool(1'000ms, 0.0);
  EXPECT_EQ(gate->next_allowed(), inner->starts[4] + 12'000);
  // Goes past the 12 s still pending, so the next cool-down counts from the present.
  clock_->advance(20s);
  // With no wait from the server, half of the 1 s jitter is added to 5 s, giving 5,500 ms.
  gate->cool(std::nullopt, 0.5);
  EXPECT_EQ(gate->next_allowed(), clock_->mono_ms() + 5'500);
}

}  // namespace
}  // namespace exec_channel_test
