// The forward connection: one WebSocket to the server through which cloud messages, approval
// answers and handoff events come down; pings, liveness, reconnects with a doubling delay.

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "json/parse.h"
#include "json/members.h"
#include "json/write.h"
#include "local_runs/local_runs.h"
#include "logging/log.h"
#include "net/user_agent.h"
#include "net/websocket.h"
#include "rt/select.h"
#include "zorvick/client.h"

namespace local_runs {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

namespace {

// Keeps one connection to the server up while forwarding runs and passes on the events that come
// down it. forward_loop calls connect_once again and again; that one fetches a token, shakes
// hands, sends the connect message and runs session. There read_frames fills a bounded queue,
// next_frame takes from it, and events go to handle_event. How an attempt ended comes back up as a
// ForwardOutcome, from which forward_loop decides whether to reset the delay, clear the token or
// give up.
constexpr std::string_view kLog = "local_run";

struct Handshake {
  std::shared_ptr<net::WebSocket> ws;
  bool refused = false;
  std::string failure;
};

// A carriage return or line feed would end the header and begin another, so control bytes other
// than tab are refused. The loop reads unsigned char because bytes from 0x80 up could otherwise be
// negative and fall under the 0x20 test.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::string base64(std::string_view text) {
  // Four characters for each started group of three bytes, and one more for the NUL that
  // EVP_EncodeBlock writes. Five bytes give 4 * 2 + 1 = 9, the call returns 8, and the resize
  // below cuts the NUL off.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

asio::awaitable<Handshake> ws_connect(std::string url, std::string authorization, Millis limit) {
  if (!valid_header_value(authorization)) co_return Handshake{nullptr, false, "bad header"};
  net::WsRequest request{std::move(url), {{"Authorization", std::move(authorization)}}};
  net::ws_user_agent(request.headers);
  auto connecting = proxy::connect_ws_timeout(limit, std::move(request));
  auto connected = co_await std::move(connecting);
  if (!connected) {
    const net::WsError& e = connected.error();
    if (e.kind == net::WsError::Kind::Timeout) co_return Handshake{nullptr, false, "handshake timed out"};
    // Of the failures here, 401 alone counts as a refusal, which leads to the Basic attempt and
    // the clearing of the token. Any other status, like a timeout, is a plain failure to be tried
    // again after the delay.
    if (e.kind == net::WsError::Kind::Handshake && e.status == 401u) co_return Handshake{nullptr, true, {}};
    co_return Handshake{nullptr, false, e.message};
  }
  co_return Handshake{std::make_shared<net::WebSocket>(std::move(connected->ws)), false, {}};
}

// One frame as the session loop sees it, stamped when it was read: a loop busy with an event
// must not count the frames that came meanwhile as late.
struct Frame {
  // End is the default, so a plain Frame{} is enough to make the session stop.
  enum class Kind { Text, Other, Close, End } kind = Kind::End;
  std::string data;
  std::int64_t at = 0;  // monotonic ms
};

// Reads frames into the queue until the connection ends; WebSocket pings and pongs come as
// Other frames, so that they keep the session alive. Runs on the session's own strand, so it
// never touches the WebSocket at the same time as the loop's writes.
// Frames read and not yet taken by the session.
constexpr std::size_t kFramesHeld = 16;

asio::awaitable<void> read_frames(std::shared_ptr<net::WebSocket> ws, rt::Sender<Frame> out,
                                  std::shared_ptr<rt::Clock> clock) {
  for (;;) {
    auto reading = ws->read_or_control();
    auto m = co_await std::move(reading);
    // Taken before the push, which can wait for room in the queue: the stamp says when the frame
    // came, not when the queue took it.
    const std::int64_t at = clock->mono_ms();
    if (!m) {
      out.send(Frame{m.error().kind == net::WsError::Kind::Closed ? Frame::Kind::Close : Frame::Kind::End, {}, at});
      co_return;
    }
    // While the session is behind, the connection is not read: the server waits instead of
    // our memory.
    auto pushing = out.push(m->text ? Frame{Frame::Kind::Text, std::move(m->data), at} : Frame{Frame::Kind::Other, {}, at});
    if (!co_await std::move(pushing)) co_return;
  }
}

// Text that is no JSON object reads as an empty one. It then has no type, so the session passes
// over the frame instead of ending on it.
json::Value parse_object(const std::string& text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return json::Object{};
  return std::move(*v);
}

std::string type_of(const json::Value& v) { return json::string_or(v, "type"); }

const json::Value* data_member(const json::Value& v, const char* key) {
  const json::Value* d = v.find("data");
  return d ? d->find(key) : nullptr;
}

// The next frame (an End frame once the task is stopped), or nothing when `limit` passes first
// on the clock.
asio::awaitable<std::optional<Frame>> next_frame(rt::Receiver<Frame>& frames, rt::Clock& clock, Millis limit,
                                                 const rt::CancelToken& token) {
  using namespace asio::experimental::awaitable_operators;
  // Asked before the race, so that after a stop a frame already in the queue is not handed out.
  if (token.is_cancelled()) co_return Frame{};
  // The index of the result tells who won: 0 a frame, 1 the limit, 2 the stop. A pop that yields
  // nothing becomes an End frame below, so an empty optional keeps its one meaning, that the limit
  // passed.
  auto race = frames.pop() || clock.sleep(limit) || token.cancelled();
  auto r = co_await std::move(race);
  if (r.index() == 1) co_return std::nullopt;
  if (r.index() == 2) co_return Frame{};
  auto got = std::get<0>(std::move(r));
  co_return got ? std::move(got) : std::optional<Frame>(Frame{});
}

}  // namespace

asio::awaitable<void> LocalRuns::forward_loop(rt::CancelToken token) {
  // The wait before the next attempt. Failures in a row wait 1, 2, 4 seconds and so on up to
  // timing_.max_delay; an attempt that ended as Ended sets it back to 1 second.
  Millis delay = 1s;
  std::uint32_t refusals = 0;
  while (!token.is_cancelled()) {
    set_link_unless(token, Forwarding::Connecting);
    auto attempt = connect_once(token);
    ForwardOutcome outcome = co_await std::move(attempt);
    switch (outcome.kind) {
      case ForwardOutcome::Kind::Ended:
        delay = 1s;
        refusals = 0;
        break;
      case ForwardOutcome::Kind::Refused: {
        auto clearing = server_->store_token();
        co_await std::move(clearing);
        // Only an Ended outcome sets the count back, so a refusal, a failure and another refusal
        // also stop the loop. The first refusal gets one more attempt, after the token has been
        // cleared.
        if (++refusals >= 2) {
          logging::warn(kLog, "forwarding stopped: zorvick refused the token");
          // The link reads off before the event tells of it, so a status asked on the event agrees.
          set_link_unless(token, Forwarding::Off);
          emit(LocalRunEvent{LocalRunEvent::ForwardStopped{"UNAUTHENTICATED"}});
          co_return;
        }
        break;
      }
      case ForwardOutcome::Kind::Failed:
        logging::debug(kLog, "forward connection: " + outcome.text);
        break;
    }
    // Set again because the attempt may have reached Connected, and the link must not read so
    // during the wait.
    set_link_unless(token, Forwarding::Connecting);
    auto sleeping = rt::sleep_or_cancel(token, *clock_, delay);
    (void)co_await std::move(sleeping);
    delay = std::min(delay * 2, timing_.max_delay);
  }
}

// Makes one attempt from token to end of session. A missing endpoint or token is a Failed outcome,
// not the end of forwarding, so the loop asks for both again after its delay.
asio::awaitable<ForwardOutcome> LocalRuns::connect_once(rt::CancelToken stop) {
  using K = ForwardOutcome::Kind;
  auto endpoint = ws_endpoint();
  if (!endpoint) co_return ForwardOutcome{K::Failed, "zorvick not configured"};
  auto asking = server_->quovanta_token();
  auto token = co_await std::move(asking);
  if (!token) co_return ForwardOutcome{K::Failed, "signed out"};
  auto shaking = ws_connect(*endpoint, "Bearer " + token->access_token, timing_.handshake);
  Handshake hs = co_await std::move(shaking);
  // With basic_auth configured, a 401 to the Bearer header is tried once more with Basic, and only
  // the second answer counts. The access token still reaches the server in the connect message
  // below.
  if (hs.refused && server_->config() && server_->config()->basic_auth) {
    auto again = ws_connect(*endpoint, "Basic " + base64(*server_->config()->basic_auth), timing_.handshake);
    hs = co_await std::move(again);
  }
  if (hs.refused) co_return ForwardOutcome{K::Refused};
  if (!hs.ws) co_return ForwardOutcome{K::Failed, hs.failure};
  // The stop may have come during the handshake, which does not watch for it. The open connection
  // is dropped before anything is sent on it.
  if (stop.is_cancelled()) {
    hs.ws->abort();
    co_return ForwardOutcome{K::Ended};
  }

  json::Value connect = json::Object{{"type", "connect"},
                                     {"id", "c1"},
                                     {"data", json::Object{{"token", token->access_token},
                                                           {"device_id", client_device_id_},
                                                           {"client_version", client_version_}}}};
  auto sending = hs.ws->send_text(json::to_string(connect));
  if (auto sent = co_await std::move(sending); !sent) {
    hs.ws->abort();
    co_return ForwardOutcome{K::Failed, sent.error().message};
  }
  auto running = session(hs.ws, stop);
  ForwardOutcome outcome = co_await std::move(running);
  hs.ws->abort();
  co_return outcome;
}

// Runs in two phases: first it waits for the server's "connected", which brings the heartbeat,
// then it takes events, sends pings and watches for silence. Either phase can report Refused, so a
// token that is turned down later is treated like one turned down at the start.
asio::awaitable<ForwardOutcome> LocalRuns::session(std::shared_ptr<net::WebSocket> ws, rt::CancelToken token) {
  using K = ForwardOutcome::Kind;
  auto [tx, rx] = rt::bounded_channel<Frame>(kFramesHeld);
  auto ex = co_await asio::this_coro::executor;
  // The reader runs on its own, so reading goes on while the loop below waits for an event to be
  // handled, until the queue is full.
  asio::co_spawn(ex, read_frames(ws, std::move(tx), clock_), asio::detached);
  // The reader ends once the connection is dropped, whichever way this session ends.
  struct Drop {
    std::shared_ptr<net::WebSocket> ws;
    ~Drop() { ws->abort(); }
  } drop{ws};

  std::uint64_t period = 0, bound = 0;
  for (;;) {
    // The limit holds for each frame, not for the phase as a whole: a text frame of another type
    // starts it anew.
    auto waiting = next_frame(rx, *clock_, timing_.first_frame, token);
    auto frame = co_await std::move(waiting);
    if (!frame) co_return ForwardOutcome{K::Failed, "connect timed out"};
    if (frame->kind != Frame::Kind::Text) co_return ForwardOutcome{K::Failed, "closed before connected"};
    json::Value v = parse_object(frame->data);
    std::string type = type_of(v);
    if (type == "connected") {
      std::tie(period, bound) = heartbeat_of(data_member(v, "heartbeat_interval_ms"));
      break;
    }
    if (type == "error") {
      const json::Value* code = data_member(v, "code");
      if (code && code->is_string() && code->as_string() == "UNAUTHENTICATED") co_return ForwardOutcome{K::Refused};
      co_return ForwardOutcome{K::Failed, "connect refused: " + (code && code->is_string() ? code->as_string() : "?")};
    }
  }

  logging::info(kLog, "forward connection up");
  set_link_unless(token, Forwarding::Connected);
  if (auto s = sync_events()) s->on_connected();
  const std::int64_t start = clock_->mono_ms();
  std::int64_t last_frame = start;
  std::uint64_t pings = 0;
  // Adds without overflow, stopping at INT64_MAX. It is needed because the interval comes from the
  // server and may be huge. The base must not be negative, or INT64_MAX - base would itself
  // overflow.
  auto sat = [](std::int64_t base, std::uint64_t add) {
    return add > static_cast<std::uint64_t>(INT64_MAX - base) ? INT64_MAX : base + static_cast<std::int64_t>(add);
  };
  for (;;) {
    std::int64_t now = clock_->mono_ms();
    // Pings stand on a fixed grid from the start, so a late one does not shift those after it:
    // with start 1,000 and period 15,000 they fall due at 16,000, 31,000 and 46,000. The division
    // finds out beforehand whether the product would overflow.
    std::int64_t next_ping = period == 0 ? INT64_MAX : sat(start, period > UINT64_MAX / (pings + 1) ? UINT64_MAX : period * (pings + 1));
    std::int64_t dead = sat(last_frame, bound);
    if (now >= dead) co_return ForwardOutcome{K::Ended};
    if (now >= next_ping) {
      ++pings;
      json::Value ping = json::Object{{"type", "ping"}, {"data", json::Object{{"t", json::Value::i64(clock_->now_ms())}}}};
      auto sending = ws->send_text(json::to_string(ping));
      if (auto sent = co_await std::move(sending); !sent) co_return ForwardOutcome{K::Ended};
      continue;
    }
    // Waits for whichever comes first, the next ping or the end of the allowed silence. Both lie
    // ahead of now, since the checks above have passed, so the limit is positive.
    auto waiting = next_frame(rx, *clock_, Millis(std::min(next_ping, dead) - now), token);
    auto frame = co_await std::move(waiting);
    // The limit passed without a frame: the next turn works out which of the two instants it was.
    if (!frame) continue;
    last_frame = std::max(last_frame, frame->at);
    if (frame->kind == Frame::Kind::Close || frame->kind == Frame::Kind::End || token.is_cancelled()) {
      co_return ForwardOutcome{K::Ended};
    }
    if (frame->kind != Frame::Kind::Text) continue;
    json::Value v = parse_object(frame->data);
    std::string type = type_of(v);
    if (type == "event") {
      const json::Value* data = v.find("data");
      // Awaited, so events are handled one at a time and in the order they came.
      auto handling = handle_event(data ? *data : json::Value());
      co_await std::move(handling);
    } else if (type == "error") {
      const json::Value* code = data_member(v, "code");
      // Any other error after the connect leaves the connection up.
      if (code && code->is_string() && code->as_string() == "UNAUTHENTICATED") co_return ForwardOutcome{K::Refused};
    }
  }
}

// Takes only events of the "user" stream and sorts them by type: handoff events go to the sync
// side, messages and approvals to the registry; other types are passed over. A payload that cannot
// be read is logged and dropped, not held.
asio::awaitable<void> LocalRuns::handle_event(json::Value event) {
  const json::Value* stream = event.find("stream");
  if (!stream || !stream->is_string() || stream->as_string() != "user") co_return;
  const json::Value* sid = event.find("session_id");
  std::string session_id = sid && sid->is_string() ? sid->as_string() : std::string();
  std::string type = type_of(event);
  const json::Value* payload = event.find("payload");
  if (type == "sync.handoff_requested" || type == "sync.handoff_done" || type == "sync.session_reclaimed") {
    if (auto s = sync_events()) s->on_event(type, payload ? *payload : json::Value());
  } else if (type == "session.message_forward") {
    auto message = ClientMessage::from_value(payload ? *payload : json::Value());
    if (!message) {
      logging::warn(kLog, "message_forward payload not understood");
      co_return;
    }
    // An event without a usable seq still goes on; it is then told from a repeat by its message id
    // alone.
    auto handing = on_message(session_id, std::move(*message), signed_of(event.find("seq")));
    co_await std::move(handing);
  } else if (type == "session.approval_forward") {
    auto args = AnswerApprovalArgs::from_value(payload ? *payload : json::Value());
    if (!args) {
      logging::warn(kLog, "approval_forward payload not understood");
      co_return;
    }
    auto handing = on_approval(session_id, std::move(*args));
    co_await std::move(handing);
  }
}

}  // namespace local_runs
