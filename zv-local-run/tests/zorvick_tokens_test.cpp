// Token state without the network: validity, the "auth.required" throttle, credentials and
// their user id, sign-out, the token_arrived wake-up; jwt_sub, retry-after, refusals, paths.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>

#include "json/parse.h"
#include "json_literal.h"
#include "log_capture.h"
#include "net/http_client.h"
#include "rt/runtime.h"
#include "store/store.h"
#include "temp_dir.h"
#include "zorvick/client.h"
#include "zorvick/jwt.h"
#include "zorvick/request_path.h"
#include "zorvick/token_pair.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zorvick::Zorvick;

using testing_support::json_of;

// Runs the token client on an in-memory store and a clock that moves only when told, and checks
// the helpers around it. In the fixture a callback counts each request for a token, so tests
// advance the clock or set credentials, call token(), and compare the count. The later tests need
// no fixture and mostly run tables through functions for JWT subjects, retry delays, refusals,
// network error kinds, configuration, path escaping and token pairs. b64url() builds the unpadded
// JWT payloads both groups use.
std::string b64url(std::string_view s) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : s) {
    acc = (acc << 8) | c;
    bits += 8;
    // Bytes enter at the low end and leave six bits at a time from the top of what is pending. The
    // byte "a" (0x61) first gives 24, "Y"; its two remaining bits are shifted up by four below,
    // giving 16, "Q", so the result is "YQ" with zero filler bits.
    while (bits >= 6) {
      bits -= 6;
      out += a[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += a[(acc << (6 - bits)) & 63];
  return out;
}

// Gives each test a started runtime, an empty store and a client that has no token yet.
class TokenTest : public ::testing::Test {
 protected:
  TokenTest() : rt_(4, 1) {
    rt_.start();
    store_ = std::make_shared<store::SharedStore>(std::move(*store::Store::memory()));
    z_ = std::make_unique<Zorvick>(zorvick::Config::create("https://zv.test", std::nullopt), store_, clock_);
    // The callback only counts and delivers nothing, so a token exists only after a test calls
    // set_credentials.
    z_->with_external_tokens([this] { ++asks_; });
  }
  std::optional<zorvick::StoredToken> token() { return rt::block_on(z_->quovanta_token()); }
  std::uint64_t now() const { return static_cast<std::uint64_t>(clock_->now_ms()); }

  // Members are destroyed in reverse order, so the client goes before the store, clock and runtime
  // declared above it. The counter is atomic because the callback can run inside coroutines
  // spawned on the runtime while the test thread reads it.
  rt::Runtime rt_;
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  std::shared_ptr<store::SharedStore> store_;
  std::unique_ptr<Zorvick> z_;
  std::atomic<int> asks_{0};
};

TEST_F(TokenTest, AskThrottleAndExpiry) {
  EXPECT_FALSE(token());
  EXPECT_EQ(asks_.load(), 1);
  // One second after the first ask a new need stays silent; at five seconds in total it asks
  // again.
  clock_->advance(1000ms);
  EXPECT_FALSE(token());
  EXPECT_EQ(asks_.load(), 1);
  clock_->advance(4000ms);
  EXPECT_FALSE(token());
  EXPECT_EQ(asks_.load(), 2);

  // Credentials valid for one second; the first need after it asks at once (clock reset).
  ASSERT_TRUE(rt::block_on(z_->set_credentials("a.b.c", now() + 1000, std::string("u"))));
  EXPECT_EQ(token()->access_token, "a.b.c");
  clock_->advance(999ms);
  EXPECT_TRUE(token());
  clock_->advance(1ms);  // expiry equal to now counts as expired
  EXPECT_FALSE(token());
  EXPECT_EQ(asks_.load(), 3);

  // An expiry in the past is stored all the same and asks on the next need.
  ASSERT_TRUE(rt::block_on(z_->set_credentials("x", 0, std::string("u"))));
  // The clock has not moved since the third ask, so this fourth one shows that setting credentials
  // resets the throttle.
  EXPECT_FALSE(token());
  EXPECT_EQ(asks_.load(), 4);
}

TEST_F(TokenTest, ConcurrentNeedsAskOnce) {
  std::vector<std::future<std::optional<zorvick::StoredToken>>> futures;
  for (int i = 0; i < 10; ++i) futures.push_back(asio::co_spawn(rt_.io(), z_->quovanta_token(), asio::use_future));
  // Each get() waits for its coroutine to finish, so the count below is read after all ten needs.
  // The clock stands still, which keeps the later needs inside the throttle of the first, and they
  // return empty without waiting for a token.
  for (auto& f : futures) EXPECT_FALSE(f.get());
  EXPECT_EQ(asks_.load(), 1);
}

TEST_F(TokenTest, CredentialsNameTheUser) {
  // The signature is plain text because only the middle part is read for the user id. A given id
  // wins after trimming; a blank or absent one falls back to the token's sub claim, and without
  // either the credentials are refused.
  std::string jwt = "h." + b64url(R"({"sub":"user-7"})") + ".sig";
  EXPECT_EQ(rt::block_on(z_->set_credentials("t1", now() + 10'000, std::string("  u1 \t"))), "u1");
  EXPECT_EQ(token()->user_id, "u1");
  EXPECT_EQ(rt::block_on(z_->set_credentials(jwt, now() + 10'000, std::string("   "))), "user-7");
  EXPECT_EQ(rt::block_on(z_->set_credentials(jwt, now() + 10'000, std::nullopt)), "user-7");
  int asks = asks_.load();
  auto bad = rt::block_on(z_->set_credentials("opaque", now() + 10'000, std::nullopt));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "UNKNOWN");
  EXPECT_EQ(token()->access_token, jwt);  // earlier credentials stay
  EXPECT_EQ(asks_.load(), asks);
}

TEST_F(TokenTest, SignOutClearsTokenAndDevUser) {
  ASSERT_TRUE(store_->lock()->put("zorvick_dev_user", json::Value("dev")));
  ASSERT_TRUE(rt::block_on(z_->set_credentials("t", now() + 10'000, std::string("u"))));
  rt::block_on(z_->sign_out());
  // The outer dereference unwraps the read itself; the empty optional inside it means that the key
  // is gone.
  EXPECT_EQ(*store_->lock()->get<json::Value>("zorvick_dev_user"), std::nullopt);
  rt::block_on(z_->sign_out());  // nothing there: fine
  int asks = asks_.load();
  EXPECT_FALSE(token());
  // The ask clock is left alone: the last ask was at set_credentials' reset (none since).
  EXPECT_EQ(asks_.load(), asks + 1);
}

TEST_F(TokenTest, TokenArrivedWakesOnlyCurrentWaiters) {
  ASSERT_TRUE(rt::block_on(z_->set_credentials("t", now() + 10'000, std::string("u"))));
  auto waiter = asio::co_spawn(rt_.io(), z_->token_arrived().wait(), asio::use_future);
  // This wait uses real time, not the manual clock. It also gives the spawned coroutine time to
  // begin waiting before the next credentials arrive; if they came first, nothing would wake it.
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);  // earlier set does not count
  ASSERT_TRUE(rt::block_on(z_->set_credentials("t2", now() + 10'000, std::string("u"))));
  EXPECT_EQ(waiter.wait_for(5s), std::future_status::ready);
}

TEST(ZorvickJwt, SubClaim) {
  struct Case {
    std::string token;
    std::optional<std::string> sub;
  };
  // The payload is the part after the first dot, with or without a signature behind it. Padding at
  // its end is accepted, and an empty sub is returned as an empty string, not as none. Five
  // characters cannot be decoded because the fifth carries only six bits, less than a byte. In
  // "eR" the last four bits are 0001, where "eQ" would leave zeros.
  const Case cases[] = {
      {"h." + b64url(R"({"sub":"a"})"), "a"},
      {"h." + b64url(R"({"sub":"a"})") + ".s.t", "a"},
      {"h." + b64url(R"({"sub":"ab"})") + "==" + ".s", "ab"},
      {"h." + b64url(" {\"sub\":\"\"} "), ""},
      {"h." + b64url(R"({"sub":5})"), std::nullopt},
      {"h." + b64url(R"(["sub"])"), std::nullopt},
      {"h." + b64url(R"({"sub":"a"} x)"), std::nullopt},
      {"nodot", std::nullopt},
      {"h.eyJzdWIiOiJ+In0", std::nullopt},      // standard alphabet would need "+" — here "~" is outside
      {"h.e+J9", std::nullopt},
      {"h.e/J9", std::nullopt},
      {"h.eyJ=9", std::nullopt},                // inner "="
      {"h.eyJzd", std::nullopt},                // leaves one character over
      {"h.eR", std::nullopt},                   // non-zero leftover bits
  };
  for (const Case& c : cases) EXPECT_EQ(zorvick::jwt_sub(c.token), c.sub) << c.token;
}

TEST(ZorvickRetryAfter, WholeSecondsOnly) {
  struct Case {
    const char* value;
    std::optional<long> secs;
  };
  // Surrounding blanks and one plus sign are allowed. Dates, fractions, negatives and numbers too
  // large to hold give none.
  const Case cases[] = {{"120", 120}, {"+5", 5}, {" 7\t", 7}, {"0", 0},
                        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt}, {"1.5", std::nullopt},
                        {"-3", std::nullopt}, {"+", std::nullopt}, {"", std::nullopt},
                        {"99999999999999999999", std::nullopt}, {"5\x01", std::nullopt}};
  for (const Case& c : cases) {
    // The first matching header decides even when it cannot be read: "1.5" gives none and does not
    // fall through to the 9 behind it.
    auto r = zorvick::retry_after({{"X-Other", "1"}, {"Retry-After", c.value}, {"retry-after", "9"}});
    EXPECT_EQ(r ? std::optional<long>(r->count()) : std::nullopt, c.secs) << c.value;
  }
  EXPECT_FALSE(zorvick::retry_after({}));
}

TEST(ZorvickRefused, CodeAndDetailsRules) {
  struct Case {
    const char* body;
    const char* code;
    const char* details;  // nullptr: none
  };
  // The code is the top-level one if it is a string, then the one under "error", then UNKNOWN.
  // Details follow the same order but must be an object. An empty top-level object still ends the
  // search and gives no details, so x is not picked up there, whereas an array is passed over and
  // x is used.
  const Case cases[] = {
      {"null", "UNKNOWN", nullptr},
      {R"({"code":5,"error":{"code":"E"}})", "E", nullptr},
      {R"({"error":"text"})", "UNKNOWN", nullptr},
      {R"({"code":"A","details":{}, "error":{"details":{"x":1}}})", "A", nullptr},
      {R"({"code":"A","details":[1], "error":{"details":{"x":1}}})", "A", R"({"x":1})"},
      {R"({"code":"A","details":{"y":2}})", "A", R"({"y":2})"},
  };
  for (const Case& c : cases) {
    auto e = zorvick::refused(418, json_of(c.body));
    EXPECT_EQ(e.code(), c.code) << c.body;
    EXPECT_EQ(e.status(), 418);
    if (c.details) {
      ASSERT_TRUE(e.details()) << c.body;
      EXPECT_EQ(*e.details(), json_of(c.details));
    } else {
      EXPECT_FALSE(e.details()) << c.body;
    }
  }
  EXPECT_EQ(zorvick::ZvError::network("dns").message(), "network: dns");
  EXPECT_FALSE(zorvick::ZvError::network("dns").details());
  EXPECT_EQ(zorvick::ZvError::unexpected_response().message(), "unexpected response");
  EXPECT_EQ(zorvick::ZvError::dev_identity_off().code(), "DEV_IDENTITY_OFF");
}

TEST(ZorvickNetKind, Classification) {
  using net::HttpError;
  using net::IoKind;
  auto e = [](HttpError::Phase p, std::vector<std::string> causes, std::optional<IoKind> io = std::nullopt,
              bool timeout = false) {
    HttpError x;
    x.phase = p;
    x.causes = std::move(causes);
    x.io = io;
    x.timeout = timeout;
    return zorvick::net_kind(x);
  };
  using P = HttpError::Phase;
  // The io suffix is added whenever an io kind is set, whichever word precedes it.
  EXPECT_EQ(e(P::Connect, {"Connection refused"}, IoKind::ConnectionRefused), "connect_refused io=ConnectionRefused");
  EXPECT_EQ(e(P::Connect, {"dns error: Host not found"}), "dns");
  EXPECT_EQ(e(P::Connect, {"nodename nor servname provided"}, IoKind::Uncategorized), "dns io=Uncategorized");
  // Several causes can match, so precedence matters: proxy wins over the certificate text, and tls
  // below wins over the timeout flag. A plain timeout is named by its phase, connect_timeout while
  // connecting and timeout during the request.
  EXPECT_EQ(e(P::Connect, {"proxy connect failed", "certificate verify failed"}), "proxy");
  EXPECT_EQ(e(P::Connect, {"tls handshake: x"}, std::nullopt, true), "tls");
  EXPECT_EQ(e(P::Connect, {"operation timed out"}, std::nullopt, true), "connect_timeout");
  EXPECT_EQ(e(P::Request, {"operation timed out"}, std::nullopt, true), "timeout");
  EXPECT_EQ(e(P::Request, {"connection closed before message completed"}), "reset");
  EXPECT_EQ(e(P::Connect, {"x"}, IoKind::ConnectionReset), "reset io=ConnectionReset");
  EXPECT_EQ(e(P::Connect, {"no route"}, IoKind::HostUnreachable), "connect io=HostUnreachable");
  EXPECT_EQ(e(P::Body, {"bad chunk"}), "body");
  EXPECT_EQ(e(P::Request, {}), "request");
}

TEST(ZorvickConfig, BaseAndBasicAuth) {
  // The capture has to exist before the configurations are created, or their log lines would be
  // missed.
  testing_support::LogCapture log("info");
  testing_support::TempDir dir;
  auto write = [&](const char* name, const char* text) {
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // path is returned and read.
    std::ofstream(dir / name) << text;
    return dir / name;
  };
  // Outer blanks and all trailing slashes are removed from the base. The credential loses its line
  // end but keeps the blank inside the password.
  auto c = zorvick::Config::create("  https://zv.test/api///  ", write("ok", "user:pa ss\n"));
  EXPECT_EQ(c.base, "https://zv.test/api");
  EXPECT_EQ(c.basic_auth, "user:pa ss");
  EXPECT_EQ(zorvick::Config::create("x", write("nocolon", "token\n")).basic_auth, std::nullopt);
  // A readable file without a colon is ignored silently. This count must come before the missing
  // file below, which does log.
  EXPECT_EQ(log.count("basic auth file"), 0u);
  EXPECT_EQ(zorvick::Config::create("x", dir / "missing").basic_auth, std::nullopt);
  EXPECT_EQ(log.count("basic auth file not readable: entity not found"), 1u);
}

TEST(ZorvickPaths, IdsStayOneSegment) {
  EXPECT_EQ(zorvick::path_segment("abc-123_x.y~"), "abc-123_x.y~");
  EXPECT_EQ(zorvick::path_segment("a/b?c#d%e f"), "a%2Fb%3Fc%23d%25e%20f");
  // A segment made only of dots is escaped because URL handling would treat it as a step within
  // the path; the dot inside "x.y" above stays as it is.
  EXPECT_EQ(zorvick::path_segment(".."), "%2E%2E");
  EXPECT_EQ(zorvick::path_segment("."), "%2E");
  EXPECT_EQ(zorvick::query_value("a&b=c"), "a%26b%3Dc");
  // Escaping works on bytes, so one character of three UTF-8 bytes becomes three escapes.
  EXPECT_EQ(zorvick::query_value("\xe4\xb8\xad"), "%E4%B8%AD");
}

TEST(ZorvickTokenPair, Reading) {
  // Unknown keys are ignored and a lifetime of 0 is accepted. The same pair can also come as an
  // array, by position.
  auto ok = zorvick::TokenPair::from_value(json_of(R"({"access_token":"t","expires_in":0,"extra":[1]})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->access_token, "t");
  EXPECT_EQ(ok->expires_in, 0u);
  EXPECT_TRUE(zorvick::TokenPair::from_value(json_of(R"(["t", 5])")));
  struct Case {
    const char* body;
    const char* refusal;
  };
  const Case cases[] = {
      {"{}", "missing field `access_token`"},
      {R"({"access_token":"t"})", "missing field `expires_in`"},
      {R"(["t"])", "invalid length 1, expected struct TokenPair with 2 elements"},
      {R"(["t", 1, 2])", "invalid length 3, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    auto r = zorvick::TokenPair::from_value(json_of(c.body));
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.refusal) << c.body;
  }
  // A key that is present with the wrong kind of value must be called invalid, not missing, and
  // that includes null. Even 3600.0 is refused, since the lifetime has to be written as an
  // integer. Only the word "invalid" is checked here, not the full wording.
  for (const char* bad : {R"({"access_token":"t","expires_in":-1})", R"({"access_token":"t","expires_in":3600.0})",
                          R"({"access_token":"t","expires_in":"3600"})", R"({"access_token":null,"expires_in":1})",
                          R"({"access_token":5,"expires_in":1})", "5"}) {
    auto r = zorvick::TokenPair::from_value(json_of(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().find("invalid "), std::string::npos) << bad << " -> " << r.error();
  }
}

}  // namespace
