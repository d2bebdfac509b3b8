// The peek session on a folder's file channel and the cache of its outcomes.

#include "sync_live/peek.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include <mutex>

#include "chan/link.h"
#include "chan/ticket_frame.h"
#include "json/members.h"
#include "json/parse.h"
#include "json/write.h"
#include "logging/log.h"
#include "net/user_agent.h"
#include "net/websocket.h"
#include "net/ws_url.h"
#include "rt/select.h"
#include "sync_engine/frames.h"

namespace sync_peek {

namespace asio = boost::asio;
using sync_engine::SyncError;

namespace {

// Runs one short WebSocket session that asks how far the cloud copy is ahead, and keeps the
// answers in a cache guarded by a mutex. The session obtains a ticket, connects, sends the ticket
// and then a hello marked as a peek, and reads frames until a summary, a refusal or a closed
// connection decides. Inability to count is an ordinary outcome with a reason, while a broken
// session is an error with a code. A cancel token can end the session at any stage: it cuts short
// the waits before the connection exists and drops the connection afterwards.
SyncError failure(std::string code) { return SyncError{SyncError::Kind::OpenChannel, std::move(code), std::nullopt}; }

// A missing number reads as 0. The session list stays unset when the frame has no array for it, so
// a caller can tell "not reported" from an empty list; an entry lacking its id or its count is
// left out.
Count read_summary(const json::Value& frame) {
  Count c{json::u64_member(frame, "changes").value_or(0), json::u64_member(frame, "deletes").value_or(0),
          json::u64_member(frame, "bytes").value_or(0), std::nullopt};
  const json::Value* list = frame.find("by_session");
  if (list && list->is_array()) {
    c.by_session.emplace();
    for (const json::Value& e : list->as_array()) {
      const std::string* id = json::string_member(e, "session_id");
      const std::optional<std::uint64_t> n = json::u64_member(e, "changes");
      if (id && n) c.by_session->emplace_back(*id, *n);
    }
  }
  return c;
}

// A welcome without a capabilities array counts as no support.
bool has_peek(const json::Value& welcome) {
  const json::Value* caps = welcome.find("capabilities");
  if (!caps || !caps->is_array()) return false;
  for (const json::Value& c : caps->as_array()) {
    if (c.is_string() && c.as_string() == "peek") return true;
  }
  return false;
}

// Gives a log text such as "count changes=3 deletes=1 bytes=2048"; the counts by session are left
// out of it.
std::string describe(const PeekOutcome& o) {
  if (const auto* c = std::get_if<Count>(&o)) {
    return "count changes=" + std::to_string(c->changes) + " deletes=" + std::to_string(c->deletes) +
           " bytes=" + std::to_string(c->bytes);
  }
  return "unknown " + std::get<Unknown>(o).reason;
}

// Reads frames until one decides; a failure code otherwise.
asio::awaitable<std::expected<PeekOutcome, SyncError>> read_outcome(chan::Link& link) {
  bool welcomed = false;
  for (;;) {
    auto receiving = chan::recv(link);
    chan::Msg m = co_await std::move(receiving);
    if (m.kind != chan::Msg::Kind::Text) {
      // Binary and other messages are passed over; a remaining kind means that no more frames can
      // be expected.
      if (m.kind == chan::Msg::Kind::Binary || m.kind == chan::Msg::Kind::Other) continue;
      co_return std::unexpected(failure("closed"));
    }
    auto frame = json::parse(m.data);
    // Text that is not a JSON object, or has no type, is ignored and does not end the session.
    if (!frame || !frame->is_object()) continue;
    const std::string* type = json::string_member(*frame, "type");
    if (!type) continue;
    const std::string& t = *type;
    if (t == "welcome") {
      // A summary counts only after a welcome; one that arrives earlier is ignored.
      welcomed = true;
      if (!has_peek(*frame)) co_return PeekOutcome(Unknown{"unsupported"});
    } else if (t == "summary" && welcomed) {
      co_return PeekOutcome(read_summary(*frame));
    } else if (t == "error") {
      // These two codes say that the count is not available, so they become outcomes. Another code
      // fails the peek with a prefix, and a frame without a code gives "peek:unknown".
      const std::string c = json::string_or(*frame, "code", "unknown");
      if (c == "peek_unsupported") co_return PeekOutcome(Unknown{"unsupported"});
      if (c == "cursor_expired") co_return PeekOutcome(Unknown{"cursor_expired"});
      co_return std::unexpected(failure("peek:" + c));
    } else if (t == "ping") {
      auto sending = chan::send_text(link, R"({"type":"pong"})");
      co_await std::move(sending);
    }
  }
}

// Drops the peek's connection when its stop comes while the peek still holds it. The watch runs
// on the peek's strand, so the drop falls between the WebSocket's own steps, as a read or write
// that then fails; those operations are never cancelled halfway.
class DropOnStop {
 public:
  // The watch is detached and may outlive this object, so the two share the Held state instead of
  // the watch pointing back here.
  DropOnStop(asio::any_io_executor ex, net::WebSocket* ws, rt::CancelToken stop) : held_(std::make_shared<Held>(ws)) {
    asio::co_spawn(std::move(ex), watch(held_, std::move(stop)), asio::detached);
  }
  DropOnStop(const DropOnStop&) = delete;
  DropOnStop& operator=(const DropOnStop&) = delete;
  ~DropOnStop() {
    {
      // Clearing the pointer under the lock ensures that the watch cannot abort a WebSocket whose
      // owner is about to go. The lock ends before the cancel, because the watch takes the same
      // mutex when it wakes.
      std::lock_guard lock(held_->m);
      held_->ws = nullptr;
    }
    held_->done.cancel();
  }

 private:
  struct Held {
    explicit Held(net::WebSocket* w) : ws(w) {}
    std::mutex m;
    net::WebSocket* ws;
    rt::CancelToken done;
  };

  static asio::awaitable<void> watch(std::shared_ptr<Held> held, rt::CancelToken stop) {
    using namespace asio::experimental::awaitable_operators;
    // Waits for the stop or for the end of the peek, whichever comes first, so the watch does not
    // linger when no stop ever comes.
    auto either = stop.cancelled() || held->done.cancelled();
    co_await std::move(either);
    std::lock_guard lock(held->m);
    // Both tests matter: a null pointer means the peek has let go, and waking without a stop must
    // not drop the connection.
    if (held->ws && stop.is_cancelled()) held->ws->abort();
  }

  std::shared_ptr<Held> held_;
};

}  // namespace

// The strings are taken by value, so the coroutine owns them across its waits; `remote` is a
// reference and must outlive it. Until the connection is up, each wait returns empty when `stop`
// is cancelled, which is reported as "closed".
asio::awaitable<std::expected<PeekOutcome, SyncError>> peek_inner(sync_engine::SyncRemote& remote, std::string device_id,
                                                                 std::string sync_folder_id, std::string cursor,
                                                                 rt::CancelToken stop) {
  auto opening = rt::until_cancelled(stop, remote.open_channel());
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(failure("closed"));
  auto& ticket = *opened;
  // The remote's own error is passed on unchanged, unlike the later steps, which make their own
  // codes.
  if (!ticket) co_return std::unexpected(ticket.error());

  const std::string url = net::ws_url(ticket->channel_url);
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || (parsed->scheme() != "ws" && parsed->scheme() != "wss") || parsed->host().empty()) {
    co_return std::unexpected(failure("bad_url"));
  }
  net::WsRequest request{url, {{"User-Agent", std::string(net::kUserAgent)}}};
  auto asking = rt::until_cancelled(stop, remote.authorization());
  auto asked = co_await std::move(asking);
  if (!asked) co_return std::unexpected(failure("closed"));
  std::optional<std::string> auth = std::move(*asked);
  if (auth) {
    // Checked before the value goes into a header; a malformed one ends the peek before it
    // connects. With no authorization at all, the connection is tried without the header.
    if (!sync_engine::valid_header_value(*auth)) co_return std::unexpected(failure("SIGNED_OUT"));
    request.headers.emplace_back("Authorization", std::move(*auth));
  }
  auto connecting = rt::until_cancelled(stop, proxy::connect_ws(std::move(request)));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(failure("closed"));
  auto& conn = *connected;
  if (!conn) co_return std::unexpected(failure("NETWORK"));
  chan::Link link = chan::Link::ws(std::move(conn->ws));
  // Declared after the link, so it is destroyed first and lets go of the WebSocket while that
  // still exists. From here on, a stop works through this object.
  DropOnStop drop(co_await asio::this_coro::executor, link.websocket(), stop);

  auto hello = json::parse(sync_engine::hello_frame(device_id, sync_folder_id, ticket->filter_hello(),
                                                    ticket->user_excludes, false, cursor));
  // The flag is added to the same hello frame that the shared builder makes, with the cursor
  // already in it.
  hello->as_object().push_back("peek", true);
  auto sending_ticket = chan::send_text(link, chan::ticket_frame(ticket->ticket));
  if (!co_await std::move(sending_ticket)) co_return std::unexpected(failure("closed"));
  auto sending_hello = chan::send_text(link, json::to_string(*hello));
  if (!co_await std::move(sending_hello)) co_return std::unexpected(failure("closed"));

  auto reading = read_outcome(link);
  auto outcome = co_await std::move(reading);
  // After a stop the connection is being dropped, so a closing handshake is skipped. Otherwise the
  // close is given up to 2 seconds, and its result does not alter the outcome already read.
  if (!stop.is_cancelled()) {
    auto closing = chan::close(link, chan::CloseRequest{1000, {}}, std::chrono::seconds(2));
    co_await std::move(closing);
  }
  if (outcome) logging::info("sync", "peek done", {{"outcome", describe(*outcome)}});
  co_return outcome;
}

void PeekCache::put(const std::string& id, PeekOutcome outcome, std::int64_t mono_ms) {
  std::lock_guard lock(m_);
  entries_.insert_or_assign(id, std::make_pair(mono_ms, std::move(outcome)));
}

// The time must come from the same clock as the one given to put(). An entry stored at 1000 is
// returned at 300999, but at 301000 its age is 300000 and it counts as stale. A stale entry stays
// in the map until it is replaced or cleared.
std::optional<PeekOutcome> PeekCache::fresh(const std::string& id, std::int64_t mono_ms) const {
  std::lock_guard lock(m_);
  auto it = entries_.find(id);
  if (it == entries_.end() || mono_ms - it->second.first >= kFreshMs) return std::nullopt;
  return it->second.second;
}

void PeekCache::clear(const std::string& id) {
  std::lock_guard lock(m_);
  entries_.erase(id);
}

}  // namespace sync_peek
