// The server side of discovery over the zorvick client and the fake server: the two routes,
// how refusals become error texts or the disabled mark, the scope, and the weak service.

#include <gtest/gtest.h>

#include "fake_server.h"
#include "local_exec/discovery/discovery_host.h"
#include "rt/runtime.h"
#include "store/store.h"
#include "zorvick/client.h"

namespace {

namespace asio = boost::asio;
using testing_support::Reply;

// Stands in for the exec service on the other side of the discovery host. It keeps only the length
// of each list it is handed, so a test tells from the sizes which calls arrived.
class HostExec final : public discovery::ExecSide {
 public:
  std::optional<std::string> machine;
  std::vector<std::size_t> applied;
  std::optional<std::string> machine_id() override { return machine; }
  asio::awaitable<void> apply_exec_sessions(std::vector<discovery::ExecSessionRef> s) override {
    applied.push_back(s.size());
    co_return;
  }
};

class DiscoveryHost : public ::testing::Test {
 protected:
  // The client takes its address from server_, so the fake server must exist before this body
  // runs. Nobody is signed in yet, because the scope test needs to see that state first.
  DiscoveryHost() : rt_(2, 1) {
    rt_.start();
    auto shared = std::make_shared<store::SharedStore>(std::move(*store::Store::memory()));
    zorvick_ = std::make_shared<zorvick::Zorvick>(zorvick::Config::create(server_.base_url(), std::nullopt), shared,
                                                  clock_);
    exec_->machine = "m9";
  }
  // The token ends an hour after the manual clock's present time, and no test here moves that
  // clock, so it stays in date.
  void sign_in() {
    std::uint64_t far = static_cast<std::uint64_t>(clock_->now_ms()) + 3'600'000;
    ASSERT_TRUE(rt::block_on(zorvick_->set_credentials("tok", far, std::string("u7"))));
  }

  testing_support::FakeServer server_;
  rt::Runtime rt_;
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  std::shared_ptr<zorvick::Zorvick> zorvick_;
  std::shared_ptr<HostExec> exec_ = std::make_shared<HostExec>();
};

TEST_F(DiscoveryHost, FeedRefusalsAndAnswers) {
  sign_in();
  discovery::ZvDiscoveryApi api(zorvick_, exec_);
  struct HostCase {
    unsigned status;
    const char* body;
    bool disabled;
    const char* text;
  };
  // A 404 NOT_FOUND marks the feed disabled only when details are absent or empty. With
  // {"why":"x"} it becomes the plain text "404 NOT_FOUND", while NOT_IMPLEMENTED disables whatever
  // the details hold. A 200 without head_rev gives "decode".
  const HostCase cases[] = {
      {404, R"({"code":"NOT_FOUND"})", true, ""},
      {404, R"({"code":"NOT_FOUND","details":{}})", true, ""},
      {404, R"({"code":"NOT_FOUND","details":{"why":"x"}})", false, "404 NOT_FOUND"},
      {400, R"({"code":"NOT_IMPLEMENTED","details":{"why":"x"}})", true, ""},
      {503, R"({"code":"BUSY"})", false, "503 BUSY"},
      {200, R"({"items":[]})", false, "decode"},
  };
  for (const HostCase& c : cases) {
    server_.push("POST", "/machine/v1/session-changes", Reply::json(c.status, c.body));
    auto r = rt::block_on(api.session_changes({std::nullopt, 200}));
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().disabled, c.disabled) << c.body;
    EXPECT_EQ(r.error().text, c.text) << c.body;
  }
  // This answer has no items and no reset and still decodes, so head_rev is the field a page can't
  // do without.
  server_.push("POST", "/machine/v1/session-changes", Reply::json(200, R"({"head_rev":3,"more":true})"));
  auto page = rt::block_on(api.session_changes({5, 200}));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->head_rev, 3);
  EXPECT_TRUE(page->more);
  EXPECT_EQ(server_.requests().back().body, R"({"since_rev":5,"limit":200})");
}

TEST_F(DiscoveryHost, SessionListAnswers) {
  sign_in();
  discovery::ZvDiscoveryApi api(zorvick_, exec_);
  // A JSON string is not an answer object and fails to decode, but an empty object is a valid
  // answer with no sessions.
  server_.push("POST", "/machine/v1/exec-sessions", Reply::json(200, R"("text")"));
  EXPECT_EQ(rt::block_on(api.exec_sessions(json::Object{{"wait_seconds", 25}})).error(), "decode");
  server_.push("POST", "/machine/v1/exec-sessions", Reply::json(200, R"({})"));
  auto empty = rt::block_on(api.exec_sessions(json::Object{}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->sessions.empty());
  server_.push("POST", "/machine/v1/exec-sessions", Reply::json(409, R"({"code":"CONFLICT"})"));
  EXPECT_EQ(rt::block_on(api.exec_sessions(json::Object{})).error(), "409 CONFLICT");
  EXPECT_EQ(server_.requests()[0].body, R"({"wait_seconds":25})");

  // Nothing is expected to listen on port 1, so the connection itself fails. Only the "network "
  // prefix is compared, since the rest depends on the system's own error text.
  auto dead = std::make_shared<zorvick::Zorvick>(zorvick::Config::create("http://127.0.0.1:1", std::nullopt),
                                                 std::make_shared<store::SharedStore>(std::move(*store::Store::memory())),
                                                 clock_);
  std::uint64_t far = static_cast<std::uint64_t>(clock_->now_ms()) + 3'600'000;
  ASSERT_TRUE(rt::block_on(dead->set_credentials("tok", far, std::string("u7"))));
  discovery::ZvDiscoveryApi offline(dead, exec_);
  auto failed = rt::block_on(offline.exec_sessions(json::Object{}));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("network ")) << failed.error();
}

TEST_F(DiscoveryHost, ScopeAndTheWeakService) {
  discovery::ZvDiscoveryApi api(zorvick_, exec_);
  EXPECT_FALSE(rt::block_on(api.scope()));  // nobody signed in
  sign_in();
  // The scope joins the user and the machine id, and it is empty as soon as either is missing.
  EXPECT_EQ(rt::block_on(api.scope()), "u7.m9");
  exec_->machine.reset();
  EXPECT_FALSE(rt::block_on(api.scope()));
  exec_->machine = "m9";

  discovery::ExecApply apply(exec_);
  EXPECT_TRUE(apply.alive());
  rt::block_on(apply.apply(std::vector<discovery::ExecSessionRef>(2)));
  EXPECT_EQ(exec_->applied, std::vector<std::size_t>{2});
  // This drops the last owner. Since alive() then turns false, neither api nor apply keeps the
  // service in being. A later apply() simply finishes, and scope() has no machine to name.
  exec_.reset();
  EXPECT_FALSE(apply.alive());
  rt::block_on(apply.apply(std::vector<discovery::ExecSessionRef>(1)));
  EXPECT_FALSE(rt::block_on(api.scope()));
}

}  // namespace
