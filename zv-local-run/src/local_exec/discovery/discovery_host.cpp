// The two session routes of the server and how their failures become discovery's error
// texts or the mark that the feed is not offered.

#include "local_exec/discovery/discovery_host.h"

#include <fmt/format.h>

#include "zorvick/client.h"

namespace discovery {
namespace {

// Carries discovery's calls to the zorvick client and to the local exec service, and turns
// failures into plain values. A failed session list becomes a short text, while a failed changes
// call also says whether the feed is offered at all. The exec service is locked for each use, and
// once it is gone the scope is empty and an apply does nothing.
std::string error_text(const zorvick::ZvError& e) {
  switch (e.kind()) {
    case zorvick::ZvError::Kind::Network: return "network " + e.network_text();
    case zorvick::ZvError::Kind::Refused: return fmt::format("{} {}", e.status(), e.code());
    default: return e.message();
  }
}

}  // namespace

boost::asio::awaitable<std::expected<ExecList, std::string>> ZvDiscoveryApi::exec_sessions(json::Value query) {
  // The copy in the coroutine frame keeps the client alive while the request is suspended,
  // whatever happens to this object.
  auto z = zorvick_;
  auto call = z->request(zorvick::Method::Post, "/machine/v1/exec-sessions", std::move(query));
  auto r = co_await std::move(call);
  if (!r) co_return std::unexpected(error_text(r.error()));
  auto list = ExecList::from_value(*r);
  if (!list) co_return std::unexpected(std::string("decode"));
  co_return std::move(*list);
}

boost::asio::awaitable<std::expected<ChangesResponse, ChangesError>> ZvDiscoveryApi::session_changes(
    ChangesRequest request) {
  auto z = zorvick_;
  auto call = z->request(zorvick::Method::Post, "/machine/v1/session-changes", request.serialize());
  auto r = co_await std::move(call);
  if (!r) {
    const zorvick::ZvError& e = r.error();
    bool refused = e.kind() == zorvick::ZvError::Kind::Refused;
    // A 404 without details counts like NOT_IMPLEMENTED. A 404 with details stays an ordinary
    // failure with its text, status and code.
    if (refused && (e.code() == "NOT_IMPLEMENTED" || (e.status() == 404 && !e.details())))
      co_return std::unexpected(ChangesError{true, {}});
    co_return std::unexpected(ChangesError{false, error_text(e)});
  }
  auto page = ChangesResponse::from_value(*r);
  if (!page) co_return std::unexpected(ChangesError{false, "decode"});
  co_return std::move(*page);
}

boost::asio::awaitable<std::optional<std::string>> ZvDiscoveryApi::scope() {
  auto exec = exec_.lock();
  if (!exec) co_return std::nullopt;
  auto machine = exec->machine_id();
  // Let go before the wait for the token, so that a slow token does not keep the service alive.
  exec.reset();
  if (!machine || machine->empty()) co_return std::nullopt;
  auto z = zorvick_;
  auto ask = z->quovanta_token();
  auto token = co_await std::move(ask);
  if (!token || token->user_id.empty()) co_return std::nullopt;
  co_return token->user_id + "." + *machine;
}

boost::asio::awaitable<void> ZvDiscoveryApi::token_arrived() {
  auto z = zorvick_;
  auto wait = z->token_arrived().wait();
  co_await std::move(wait);
}

boost::asio::awaitable<void> ExecApply::apply(std::vector<ExecSessionRef> sessions) {
  auto exec = exec_.lock();
  if (!exec) co_return;
  // The locked pointer stays in this frame until the call ends, so the service outlives its own
  // work on the list.
  auto call = exec->apply_exec_sessions(std::move(sessions));
  co_await std::move(call);
}

}  // namespace discovery
