// The process's single service object and the two tasks that carry the desktop protocol on
// standard output: the handling of one request line, and the output writer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "helper_state.h"
#include "json/value.h"
#include "lifecycle.h"
#include "rpc_error.h"
#include "rt/mutex.h"
#include "rt/once_cell.h"
#include "rt/queue.h"

namespace tandrel {

using MethodResult = std::expected<json::Value, RpcError>;
using Outbound = rt::Sender<json::Value>;


class Helper : public std::enable_shared_from_this<Helper> {
 public:
  static std::shared_ptr<Helper> create(Outbound out, std::shared_ptr<Lifecycle> lifecycle);

  // The services, or "NOT_INITIALIZED" before "helper.init" has succeeded.
  std::expected<const HelperState*, RpcError> state() const;
  bool is_shutting_down() const;

  // Routes one request to its handler; never writes output itself.
  boost::asio::awaitable<MethodResult> dispatch(std::string method, json::Value params);
  // The outcome of `dispatch` when it needs no waiting (ping, refusals of the routing itself);
  // nothing when the method must run as a task.
  std::optional<MethodResult> dispatch_now(std::string_view method, const json::Value& params) const;

  static constexpr std::string_view version() { return kVersion; }
  static constexpr std::string_view build_version() { return kBuildVersion; }

  enum class StopCause { EndOfInput, Shutdown };
  // Stops the running services in their fixed order; the end of input leaves the heartbeat.
  boost::asio::awaitable<void> stop_services(const HelperState& state, StopCause cause, bool after_turn);

  const Outbound& out() const { return out_; }
  Lifecycle& lifecycle() { return *lifecycle_; }
  const std::shared_ptr<Lifecycle>& lifecycle_ptr() const { return lifecycle_; }

 private:
  Helper(Outbound out, std::shared_ptr<Lifecycle> lifecycle);

  boost::asio::awaitable<MethodResult> init(const json::Value& params);
  boost::asio::awaitable<MethodResult> set_auth(const json::Value& params);
  boost::asio::awaitable<MethodResult> shutdown(const HelperState& state, const json::Value& params);
  boost::asio::awaitable<MethodResult> clear_auth(const HelperState& state);
  boost::asio::awaitable<void> start_signed_in(const HelperState& state);

  // Version texts: the plain one answers "helper.init"; the build one goes to the logs, the
  // user agent and the services.
  static constexpr std::string_view kVersion = "0.1.0";
  static constexpr std::string_view kBuildVersion = "0.1.0+0150";

  rt::OnceCell<HelperState> state_;
  rt::Mutex init_lock_;
  mutable std::mutex shutting_down_mutex_;
  bool shutting_down_ = false;
  Outbound out_;
  std::shared_ptr<Lifecycle> lifecycle_;
};

// A request line parsed once: the value, or the parser's text.
struct ParsedLine {
  std::expected<json::Value, std::string> value;
};

// A request line's id, method and params (an empty object when missing).
struct Request {
  json::Value id;
  std::string method;
  json::Value params = json::Object{};
};

// The request of a parsed line, or the reply to a line that holds none ("PARSE_ERROR",
// "missing method").
std::expected<Request, json::Value> read_request(ParsedLine line);
// The reply to a request that needs no waiting, built on the caller's thread.
std::optional<json::Value> reply_at_once(Helper& helper, Request& request);

// Turns one request line into exactly one reply on `out` (none for a blank line).
boost::asio::awaitable<void> request_task(std::string line, std::shared_ptr<Helper> helper, Outbound out);
// The same for a line the request loop has already trimmed and parsed.
boost::asio::awaitable<void> request_task(ParsedLine line, std::shared_ptr<Helper> helper, Outbound out);
boost::asio::awaitable<void> request_task(Request request, std::shared_ptr<Helper> helper, Outbound out);

// The reply to a line that is not valid UTF-8.
json::Value invalid_utf8_reply();

// Writes every queued value as one compact line until the queue ends or a write fails.
// Standard output is `fd`.
boost::asio::awaitable<void> stdout_writer(int fd, rt::Receiver<json::Value> queue);

}  // namespace tandrel
