// The authorised call, the HTTP client slot and the token state.

#include "zorvick/client.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "json/parse.h"
#include "json/write.h"
#include "logging/log.h"
#include "net/http_client.h"
#include "net/user_agent.h"
#include "store/store.h"
#include "unicode/text.h"
#include "zorvick/jwt.h"

namespace zorvick {

namespace {

using namespace std::chrono_literals;

// Calls that fail together each reach reset_http() through net_err(); the first replaces the
// client and the others, arriving within this gap, leave the new one alone.
constexpr std::uint64_t kResetFloorMs = 2'000;

std::string_view method_word(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when a new method lacks its word.
  return "GET";
}

// Empty text and text that is not JSON both become null, so an HTML error page, say, still reaches
// the caller as an answer with its status.
json::Value body_json(const std::string& text) {
  if (text.empty()) return nullptr;
  auto v = json::parse(text);
  return v ? std::move(*v) : json::Value(nullptr);
}

}  // namespace

std::expected<std::shared_ptr<net::HttpClient>, std::string> http_client() {
  return proxy::client_builder()
      .user_agent(std::string(net::kUserAgent))
      .connect_timeout(10s)
      .timeout(30s)
      .pool_idle_timeout(30s)
      .tcp_keepalive(30s)
      .build();
}

// Only the first matching header counts, in any letter case. The length is compared first because
// std::equal reads as many characters from the literal as the name has.
std::optional<std::chrono::seconds> retry_after(const HeaderList& headers) {
  const std::string* value = nullptr;
  for (const auto& [k, v] : headers) {
    if (k.size() == 11 && std::equal(k.begin(), k.end(), "retry-after", [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      value = &v;
      break;
    }
  }
  if (!value) return std::nullopt;
  // A byte outside tab and printable ASCII rejects the whole value, and this is checked before
  // trimming could remove it.
  for (char c : *value) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return std::nullopt;
  }
  std::string_view s = unicode::trim(*value);
  // One plus sign is dropped: "+5" gives 5, "+" alone leaves nothing to read, and the second sign
  // of "++5" fails the digit test below.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. With n =
    // 1844674407370955161 a further digit 5 just fits, while 6 lowers the limit to
    // 1844674407370955160 and is rejected.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  // Seconds beyond what a duration holds are as good as "never"; clamp rather than wrap.
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::chrono::seconds::max().count());
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(n, kMax)));
}

std::uint64_t now_ms() {
  std::int64_t ms = rt::system_clock()->now_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string idempotency_key() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The key only has to be unique per call; fall back to the clock and a counter.
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t a = now_ms(), c = ++counter;
    std::memcpy(b, &a, 8);
    std::memcpy(b + 8, &c, 8);
  }
  // Version and variant bits are stamped over the bytes whichever way they were made: 0xFF becomes
  // 0x4F in byte 6 and 0xBF in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the groups 8-4-4-4-12, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

Zorvick::Zorvick(std::optional<Config> config, std::shared_ptr<store::SharedStore> store,
                 std::shared_ptr<rt::Clock> clock)
    : config_(std::move(config)), store_(std::move(store)), clock_(std::move(clock)) {
  auto built = http_client();
  if (built) {
    http_ = std::move(*built);
  } else {
    // Calls then fail as network errors until a rebuild succeeds; the process keeps running.
    logging::error("zorvick", "http client", {{"err", built.error()}});
  }
}

Zorvick::~Zorvick() = default;

Zorvick& Zorvick::with_external_tokens(TokenHook hook) {
  // Stored atomically because ask_for_token() loads it without a lock. The interval below is a
  // plain field, which is why this must run before other threads use the client.
  std::atomic_store(&hook_, std::make_shared<const TokenHook>(std::move(hook)));
  last_ask_ms_.store(0);
  ask_interval_ms_ = 5'000;
  return *this;
}

// Reads the clock given to the constructor, while the free now_ms() reads the system clock;
// unqualified calls inside the class get this one.
std::uint64_t Zorvick::now_ms() const {
  std::int64_t ms = clock_->now_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The caller gets its own reference, so a request in flight keeps its client alive while
// reset_http() swaps in another.
std::shared_ptr<net::HttpClient> Zorvick::http() {
  std::shared_lock lock(http_m_);
  return http_;
}

void Zorvick::reset_http() {
  std::uint64_t now = now_ms();
  // Declared outside the locked block so that the replaced client is closed, and its reference
  // dropped, after the lock is released.
  std::shared_ptr<net::HttpClient> old;
  {
    std::unique_lock lock(http_m_);
    // A clock that was set back counts as no time passed. With the last reset at 10,000, a failure
    // at 11,500 changes nothing and one at 12,000 rebuilds.
    std::uint64_t since = now >= last_reset_ms_ ? now - last_reset_ms_ : 0;
    if (since < kResetFloorMs) return;
    auto built = http_client();
    // Noted before the result is checked, so a failed build also waits out the gap before the next
    // try.
    last_reset_ms_ = now;
    if (!built) {
      logging::warn("zorvick", "http client rebuild failed; keeping the old one", {{"err", built.error()}});
      return;
    }
    old = std::exchange(http_, std::move(*built));
  }
  // Connections are pooled for every client of the runtime, so the new client would find the
  // old one's idle connections to the server, which the failure makes suspect.
  if (old && config_) old->close_idle(config_->base);
  logging::info("zorvick", "http client replaced after a network error");
}

ZvError Zorvick::net_err(const net::HttpError& e) {
  ZvError out = ZvError::network(net_kind(e));
  reset_http();
  return out;
}

boost::asio::awaitable<std::expected<SendAnswer, ZvError>> Zorvick::send(Method method, std::string path,
                                                                         std::optional<json::Value> body,
                                                                         HeaderList extra_headers) {
  std::optional<std::string> body_text;
  if (body) body_text = json::to_string(*body);
  return send_body(method, std::move(path), std::move(body_text), std::move(extra_headers));
}

boost::asio::awaitable<std::expected<SendAnswer, ZvError>> Zorvick::send_text(Method method, std::string path,
                                                                              std::string body_json,
                                                                              HeaderList extra_headers) {
  return send_body(method, std::move(path), std::move(body_json), std::move(extra_headers));
}

// The body is already text here, so both attempts send the same bytes. Network failures return at
// once without a second attempt; only a 401 leads to one.
boost::asio::awaitable<std::expected<SendAnswer, ZvError>> Zorvick::send_body(Method method, std::string path,
                                                                              std::optional<std::string> body_text,
                                                                              HeaderList extra_headers) {
  if (!config_) co_return std::unexpected(ZvError::not_configured());
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Fetched anew for each attempt. After a 401 with no newer credentials set, this finds
    // nothing, asks the desktop and ends the call as not signed in instead of returning the 401.
    auto token = co_await quovanta_token();
    if (!token) co_return std::unexpected(ZvError::not_signed_in());
    auto client = http();
    if (!client) co_return std::unexpected(ZvError::network("request"));

    net::HttpRequest req;
    req.method = std::string(method_word(method));
    req.url = config_->base + path;
    req.headers.emplace_back("Authorization", "Bearer " + token->access_token);
    for (const auto& h : extra_headers) req.headers.push_back(h);
    if (body_text) {
      req.headers.emplace_back("Content-Type", "application/json");
      // Copied, not moved: the second attempt needs the text again, as it does the extra headers.
      req.body = body_text;
    }
    auto res = co_await client->send(std::move(req));
    if (!res) co_return std::unexpected(net_err(res.error()));

    SendAnswer answer;
    answer.status = static_cast<std::uint16_t>(res->status);
    answer.retry_after = retry_after(res->headers);
    if (res->body_error) {
      // A success whose body was cut off is not a success: the caller would act on nothing.
      if (answer.status >= 200 && answer.status <= 299) co_return std::unexpected(net_err(*res->body_error));
      // The refusal stands without its body: status and retry_after are still passed on.
      answer.body = nullptr;
    } else {
      answer.body = body_json(res->body);
    }
    if (answer.status == 401 && attempt == 0) {
      // Only the token the server refused is dropped: credentials the desktop set while this
      // request was in flight are newer and serve the retry.
      {
        auto guard = co_await token_lock_.lock();
        if (token_ && token_->access_token == token->access_token) token_.reset();
      }
      continue;
    }
    co_return answer;
  }
  co_return std::unexpected(ZvError::not_signed_in());  // not reached: attempt 1 always returns
}

boost::asio::awaitable<std::expected<json::Value, ZvError>> Zorvick::request(Method method, std::string path,
                                                                             std::optional<json::Value> body) {
  auto answer = co_await send(method, std::move(path), std::move(body), {});
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->status >= 200 && answer->status <= 299) co_return std::move(answer->body);
  // Everything outside 200 to 299 ends here, including a 401 to the second attempt and any 3xx
  // that send() returns.
  co_return std::unexpected(refused(answer->status, answer->body));
}

boost::asio::awaitable<std::optional<StoredToken>> Zorvick::quovanta_token() {
  {
    auto guard = co_await token_lock_.lock();
    // The comparison is strict: a token expiring at 5,000 is already expired when the clock reads
    // 5,000.
    if (token_ && token_->expires_at_ms > now_ms()) co_return token_;
    token_.reset();
  }
  // Called after the lock is released, because credentials set in response to the hook need the
  // same lock in set_credentials().
  ask_for_token();
  co_return std::nullopt;
}

void Zorvick::ask_for_token() {
  auto hook = std::atomic_load(&hook_);
  if (!hook) return;
  std::uint64_t now = now_ms();
  if (now == 0) now = 1;  // 0 means "never asked"
  std::uint64_t last = last_ask_ms_.load();
  // With the last ask at 10,000, a call at 14,999 returns and one at 15,000 goes on. A clock set
  // back counts as no time passed.
  if (last != 0 && (now >= last ? now - last : 0) < ask_interval_ms_) return;
  // Callers that read the same last ask race here; the exchange succeeds for one of them, and the
  // rest return without calling the hook.
  if (!last_ask_ms_.compare_exchange_strong(last, now)) return;
  (*hook)();
}

boost::asio::awaitable<std::expected<std::string, ZvError>> Zorvick::set_credentials(
    std::string access_token, std::uint64_t expires_at_ms, std::optional<std::string> user_id) {
  std::string uid;
  // An id that is blank or not valid UTF-8 is treated as not given, so the token's own subject is
  // used. This is settled before the lock, so a failure leaves the stored token untouched.
  if (user_id && unicode::is_utf8(*user_id) && !unicode::trim(*user_id).empty()) {
    uid = std::string(unicode::trim(*user_id));
  } else if (auto sub = jwt_sub(access_token)) {
    uid = std::move(*sub);
  } else {
    co_return std::unexpected(ZvError::unexpected_response());
  }
  {
    auto guard = co_await token_lock_.lock();
    token_ = StoredToken{std::move(access_token), uid, expires_at_ms};
  }
  // Clears the throttle, so if these credentials are refused or expire soon, the next ask goes out
  // at once.
  if (std::atomic_load(&hook_)) last_ask_ms_.exchange(0);
  // Comes after the token is stored and the lock released, so a woken waiter can take the lock and
  // find the new credentials.
  token_arrived_.notify_waiters();
  co_return uid;
}

// Asks for nothing itself; the next call that needs a token does so through quovanta_token().
boost::asio::awaitable<void> Zorvick::store_token() {
  auto guard = co_await token_lock_.lock();
  token_.reset();
}

// The token goes first, so calls made while the store is still working already find none. The hook
// stays installed, and the result of the removal is ignored.
boost::asio::awaitable<void> Zorvick::sign_out() {
  {
    auto guard = co_await token_lock_.lock();
    token_.reset();
  }
  if (store_) {
    auto removing = store_->run([](store::Store& s) { (void)s.remove("zorvick_dev_user"); });
    co_await std::move(removing);
  }
}

}  // namespace zorvick
