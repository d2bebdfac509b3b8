// Zorvick: the program's one client of the zorvick server. Every HTTPS call goes through
// send()/request() with the access token the desktop set; the token state, the "auth.required"
// ask and its 5-second throttle live here too.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "json/value.h"
#include "rt/clock.h"
#include "rt/mutex.h"
#include "rt/notify.h"
#include "zorvick/config.h"
#include "zorvick/errors.h"

namespace net {
class HttpClient;
struct HttpError;
}
namespace store {
class SharedStore;
}

namespace zorvick {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

enum class Method { Get, Post, Put, Patch, Delete };

// The credentials the desktop set; valid while expires_at_ms lies in the future.
struct StoredToken {
  std::string access_token;
  std::string user_id;
  std::uint64_t expires_at_ms = 0;
  friend bool operator==(const StoredToken&, const StoredToken&) = default;
};

// The answer of one authorised call, whatever its status.
struct SendAnswer {
  std::uint16_t status = 0;
  json::Value body;  // null when empty or not JSON
  std::optional<std::chrono::seconds> retry_after;
};

using TokenHook = std::function<void()>;

class Zorvick {
 public:
  // Without a config every call fails with NOT_CONFIGURED. The clock serves the token expiry
  // and the ask throttle.
  Zorvick(std::optional<Config> config, std::shared_ptr<store::SharedStore> store,
          std::shared_ptr<rt::Clock> clock = rt::system_clock());
  ~Zorvick();
  Zorvick(const Zorvick&) = delete;
  Zorvick& operator=(const Zorvick&) = delete;

  // Installs the hook that asks the desktop for credentials (replacing any earlier one) and
  // resets the ask clock; call before the client is shared.
  Zorvick& with_external_tokens(TokenHook hook);

  const std::optional<Config>& config() const { return config_; }

  // One authorised call: any status is an answer; a 401 to the first attempt drops the refused
  // token and tries once more (with the same extra headers). Extra headers follow "Authorization".
  // A 2xx answer whose body could not be read whole is a NETWORK failure.
  boost::asio::awaitable<std::expected<SendAnswer, ZvError>> send(Method method, std::string path,
                                                                  std::optional<json::Value> body,
                                                                  HeaderList extra_headers);
  // send() with a body already written as JSON text.
  boost::asio::awaitable<std::expected<SendAnswer, ZvError>> send_text(Method method, std::string path,
                                                                       std::string body_json,
                                                                       HeaderList extra_headers);
  // send() without extra headers, accepting only 2xx (the body; null when it had none).
  boost::asio::awaitable<std::expected<json::Value, ZvError>> request(Method method, std::string path,
                                                                      std::optional<json::Value> body = std::nullopt);

  // The current HTTP client; a holder keeps using it after a rebuild.
  std::shared_ptr<net::HttpClient> http();
  // Rebuilds the HTTP client at most once per 2,000 ms; a failed build keeps the old one.
  void reset_http();
  // NETWORK with net_kind of the failure; rebuilds the HTTP client (throttled).
  ZvError net_err(const net::HttpError& e);

  // The stored credentials while valid; otherwise clears an expired record, asks the desktop
  // (throttled) and gives nothing. Never touches the network.
  boost::asio::awaitable<std::optional<StoredToken>> quovanta_token();
  // Calls the hook unless an ask was made less than 5,000 ms ago (one asker per interval).
  void ask_for_token();
  // Stores new credentials; the user id is the given one (trimmed) or the token's "sub".
  // Fails with UNKNOWN, changing nothing, when neither names the user.
  boost::asio::awaitable<std::expected<std::string, ZvError>> set_credentials(std::string access_token,
                                                                             std::uint64_t expires_at_ms,
                                                                             std::optional<std::string> user_id);
  // Clears the token (nothing else).
  boost::asio::awaitable<void> store_token();
  // Clears the token and removes "zorvick_dev_user" from the store.
  boost::asio::awaitable<void> sign_out();
  // Woken each time set_credentials stores credentials.
  rt::Notify& token_arrived() { return token_arrived_; }

  std::uint64_t now_ms() const;

 private:
  boost::asio::awaitable<std::expected<SendAnswer, ZvError>> send_body(Method method, std::string path,
                                                                       std::optional<std::string> body_json,
                                                                       HeaderList extra_headers);

  std::optional<Config> config_;
  std::shared_ptr<store::SharedStore> store_;
  std::shared_ptr<rt::Clock> clock_;

  std::shared_mutex http_m_;
  std::shared_ptr<net::HttpClient> http_;
  std::uint64_t last_reset_ms_ = 0;

  rt::Notify token_arrived_;
  rt::Mutex token_lock_;
  std::optional<StoredToken> token_;

  std::shared_ptr<const TokenHook> hook_;  // read with std::atomic_load
  std::atomic<std::uint64_t> last_ask_ms_{0};
  std::uint64_t ask_interval_ms_ = 5'000;
};

// A new HTTP client with the program's settings, routed through proxy::current().
std::expected<std::shared_ptr<net::HttpClient>, std::string> http_client();

// The "retry-after" header as whole seconds ("+" allowed); nothing for dates or anything else.
std::optional<std::chrono::seconds> retry_after(const HeaderList& headers);

// Wall-clock milliseconds since the epoch; 0 before it.
std::uint64_t now_ms();

// A fresh version-4 UUID for "Idempotency-Key", made once per call.
std::string idempotency_key();

}  // namespace zorvick
