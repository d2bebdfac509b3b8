// One exec channel connection. A reader task, a ticker, the stop token, the reconnect watch
// and the outbound queue all feed one event queue; this task alone writes to the link.

#include "local_exec/channel/once.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "chan/channel_log.h"
#include "chan/link.h"
#include "chan/ticket_frame.h"
#include "chan/ws_error.h"
#include "device_mux/device_mux.h"
#include "device_mux/open_stream.h"
#include "json/parse.h"
#include "json/write.h"
#include "local_exec/channel/frame_bound.h"
#include "local_exec/channel/frames.h"
#include "local_exec/channel/hello_frame.h"
#include "local_exec/ops_gate.h"
#include "local_exec/policy/remote_confirm.h"
#include "logging/log.h"
#include "net/user_agent.h"
#include "net/websocket.h"
#include "net/ws_url.h"
#include "rt/runtime.h"
#include "rt/select.h"

namespace channel {

namespace asio = boost::asio;
using local_exec::ChannelState;

// Runs one connection from open to teardown and reports how it ended. once gets a ticket, lets
// route pick a multiplexed stream or a WebSocket, sends the hello, and then serves events until an
// end is set. Replies do not go to the link directly: they enter the outbound queue, a forwarder
// batches them into events, and the loop writes them. Open errors and raw close codes are left in
// EndSlots under its mutex, and taking one clears it.
std::optional<OpenError> EndSlots::take_open_error() {
  std::lock_guard lock(m);
  return std::exchange(open_error, std::nullopt);
}

// Exchanging under the lock means that one close code is handed out once, even if two callers ask.
std::optional<std::uint16_t> EndSlots::take_close_code() {
  std::lock_guard lock(m);
  return std::exchange(close_code, std::nullopt);
}

namespace {

// Signals without data, told apart by their type alone: a timer beat, a cancelled stop token and a
// requested reconnect.
struct Tick {};
struct Stopped {};
struct Reconnect {};
// Frames queued for the cloud, written together.
struct Out {
  std::vector<std::string> texts;
  // Running sum of the text sizes, kept by add_to so that the batch limit and the queue weight
  // need no recount.
  std::size_t bytes = 0;
};
using Event = std::variant<chan::Msg, Tick, Stopped, Reconnect, Out>;

// One write carries at most this much of what waits, so a burst neither holds a ping back for
// long nor piles up in memory.
constexpr std::size_t kBatchFrames = 64;
constexpr std::size_t kBatchBytes = 256 * 1024;

// What may wait for the link, so that neither a fast producer (a program printing without end,
// a peer sending without pause) nor a slow peer fills this computer's memory: producers that can
// wait (the frame forwarder, the link reader, MCP programs' output) stop while these are full.
constexpr std::size_t kOutboundBytes = 1 << 20;
constexpr std::size_t kEventBytes = 1 << 20;

// What an event holds in memory, roughly: its text, or one for a signal.
std::size_t event_weight(const Event& e) {
  // The extra one keeps an empty message from weighing nothing, so a run of empty frames still
  // fills the bounded queue.
  if (const auto* m = std::get_if<chan::Msg>(&e)) return m->data.size() + 1;
  if (const auto* out = std::get_if<Out>(&e)) return out->bytes + 1;
  return 1;
}

// Appends first and only then tells whether there is room for more, so the last text may pass the
// byte limit: with 250 KiB held, a 100 KiB text still goes in and the result is false.
bool add_to(Out& out, std::string text) {
  out.bytes += text.size();
  out.texts.push_back(std::move(text));
  return out.texts.size() < kBatchFrames && out.bytes < kBatchBytes;
}

// Cuts between UTF-8 characters: after each first byte it also takes the continuation bytes
// (10xxxxxx) that follow. With n = 1, a text that starts with a three-byte character yields all
// three bytes.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t chars = 0, cut = 0;
  while (cut < s.size() && chars < n) {
    ++cut;
    while (cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) ++cut;
    ++chars;
  }
  return std::string(s.substr(0, cut));
}

bool has_role(const std::vector<std::string>& roles, std::string_view r) {
  return std::ranges::find(roles, r) != roles.end();
}

// Where the connection goes after the open: a link, or an end.
struct Routed {
  // Set only on success. The caller reads `end` only when this is empty, so the retry stored
  // beside a link is a filler.
  std::optional<chan::Link> link;
  ChannelEnd end;
};

// A gateway URL goes over the device link when there is one. If that link is unavailable, or
// opening a stream on it fails, the attempt ends there without trying a WebSocket; another outcome
// of the wait falls through to the direct connection, which also serves ordinary URLs.
asio::awaitable<Routed> route(ExecRemote& remote, const ExecTicket& t, const ChannelOptions& opt,
                              const SessionLog& log, EndSlots& slots) {
  const auto& mux = opt.device_mux;
  if (mux && device_mux::is_gateway_url(t.channel_url)) {
    auto waiting = device_mux::wait_link(mux, device_mux::LinkKind::Interactive, opt.connect_timeout);
    device_mux::LinkWait w = co_await std::move(waiting);
    if (w.kind == device_mux::LinkWait::Kind::Unavailable) {
      log("connect_failed", "error=device_channel_unavailable");
      co_return Routed{std::nullopt, ChannelEnd::retry()};
    }
    if (w.kind == device_mux::LinkWait::Kind::Ready) {
      auto opening = w.session->open(device_mux::open_payload(device_mux::LinkKind::Interactive, t.ticket));
      auto opened = co_await std::move(opening);
      if (opened) co_return Routed{chan::Link::mux(std::move(*opened)), ChannelEnd::retry()};
      const zv_mux::OpenError& e = opened.error();
      if (e.kind == zv_mux::OpenError::Kind::Refused) {
        {
          // The raw code is kept for the owner of the slots, since on_close maps several codes to
          // the same end. The inner scope frees the mutex before logging.
          std::lock_guard lock(slots.m);
          slots.close_code = e.code;
        }
        log("connect_failed", fmt::format("stream_close_code={} close_reason={}", e.code, first_chars(e.reason, 80)));
        co_return Routed{std::nullopt, on_close(e.code)};
      }
      log("connect_failed", "error=stream_open " + e.to_string());
      co_return Routed{std::nullopt, ChannelEnd::retry()};
    }
  }
  net::WsRequest req{net::ws_url(t.channel_url), {}};
  net::ws_user_agent(req.headers);
  auto authorizing = remote.authorization();
  if (auto auth = co_await std::move(authorizing)) req.headers.emplace_back("Authorization", std::move(*auth));
  auto connecting = proxy::connect_ws_timeout(opt.connect_timeout, std::move(req));
  auto c = co_await std::move(connecting);
  if (!c) {
    const net::WsError& e = c.error();
    // The branches differ only in what is logged: each connect failure, 401 included, ends as a
    // retry.
    if (e.status == 401u) {
      log("connect_failed", "http=401");
    } else if (e.kind == net::WsError::Kind::Timeout) {
      log("connect_failed", "error=timeout");
    } else {
      log("connect_failed", "error=" + chan::ws_error_detail(e));
    }
    co_return Routed{std::nullopt, ChannelEnd::retry()};
  }
  co_return Routed{chan::Link::ws(std::move(c->ws)), ChannelEnd::retry()};
}

// Gives up the link without awaiting anything, so failure paths can call it right before
// returning.
void drop(chan::Link& link) {
  if (auto* ws = link.websocket()) {
    ws->abort();
  } else {
    link.stream()->close(1000, {});
  }
}

}  // namespace

// Until the helpers are spawned, a failure may simply return. After that the function must leave
// through the teardown at its end, because the helpers have to be told to stop and the reader
// still uses the local link.
asio::awaitable<ChannelEnd> once(std::shared_ptr<ExecRemote> remote, std::shared_ptr<ChannelSession> session,
                                 ChannelConfig config, ChannelOptions opt, rt::CancelToken stop,
                                 std::shared_ptr<EndSlots> slots) {
  const SessionLog log = session_log(opt.log_dir, config.session_id);
  const std::shared_ptr<rt::Clock> clock = opt.clock ? opt.clock : rt::system_clock();
  const bool standby = config.standby.has_value();

  // The open waits for a device link that is coming up, so it is made once the link settled.
  if (opt.device_mux &&
      opt.device_mux->state(device_mux::LinkKind::Interactive).kind == device_mux::LinkState::Kind::Connecting) {
    auto waiting = device_mux::wait_link(opt.device_mux, device_mux::LinkKind::Interactive, opt.connect_timeout);
    co_await std::move(waiting);
  }

  auto opening = remote->open_as(config.session_id, config.device_id, config.standby);
  OpenResult opened = co_await std::move(opening);
  if (!opened) {
    log("open_refused", opened.error().log_detail());
    // Worked out before the error is moved into the slots, after which it must not be read here.
    ChannelEnd end = on_open_error(opened.error());
    std::lock_guard lock(slots->m);
    slots->open_error = std::move(opened.error());
    co_return end;
  }
  ExecTicket& ticket = *opened;
  // A stop that came while the open was under way ends the connection before it connects.
  if (stop.is_cancelled()) co_return ChannelEnd::stop(session->host_stop().value_or("revoked"));
  // A ticket whose standby value is missing or differs from the one asked for ends in a stop, not
  // a retry, and no connection is made with it.
  if (standby && ticket.standby != config.standby) {
    log("stopped", "reason=standby_not_echoed");
    co_return ChannelEnd::stop("standby_not_echoed");
  }

  auto routing = route(*remote, ticket, opt, log, *slots);
  Routed routed = co_await std::move(routing);
  if (!routed.link) co_return routed.end;
  chan::Link& link = *routed.link;
  // Checked again because route may have waited as long as the connect timeout. A link exists by
  // now, so the peer is told the reason before it is dropped.
  if (stop.is_cancelled()) {
    auto closing = chan::close(link, session->going_away() ? chan::CloseRequest{1001, "shutdown"}
                                                           : chan::CloseRequest{1000, "revoked"},
                               opt.send_timeout);
    co_await std::move(closing);
    drop(link);
    co_return ChannelEnd::stop(session->host_stop().value_or("revoked"));
  }

  if (PolicyHook hook = session->policy_hook()) {
    // Without a policy in the ticket, the hook is given a default one with exec enabled. The hook
    // has to run before the hello is built, because the roots it returns go into that frame.
    local_exec::ExecPolicy policy;
    policy.exec_enabled = true;
    if (ticket.exec_policy) policy = *ticket.exec_policy;
    // A hello that offers no roots (machine-level and standby channels) keeps offering none:
    // their executor holds its folder, the cloud is told of no root.
    auto allowed = hook(policy);
    if (!config.roots.empty()) config.roots = std::move(allowed);
    session->set_applied_policy(std::move(policy));
  }
  const bool dispatch_off = ops_gate::disabled_by(ticket.exec_policy);
  // The request gate and the MCP terms below start from the same roles, allowed ops and disabled
  // flag, so a change to one of these inputs has to reach both.
  RequestGate gate = session->make_gate(config.roles, ticket.ops_allow, dispatch_off);
  const bool exec_served = serves_exec(config.roles);
  std::optional<local_exec::OpsGate> ops = local_exec::OpsGate::create(config.roles, ticket.ops_allow);
  if (ops) ops->set_disabled(dispatch_off);
  local_exec::McpTerms mcp_terms = ops_gate::mcp_terms(ops);
  if (!exec_served) mcp_terms.refuse_programs = mcp_only_program_refusal();

  // A multiplexed stream already carried the ticket in its open payload, so only a WebSocket sends
  // it as a frame of its own, ahead of the hello.
  if (!link.is_mux()) {
    auto sending = chan::send(link, chan::ticket_frame(ticket.ticket), opt.send_timeout);
    if (!co_await std::move(sending)) {
      drop(link);
      co_return ChannelEnd::retry();
    }
  }
  logging::debug("local_exec", "send hello: " + hello_frame::hello_log_summary(config));
  {
    auto sending = chan::send(link, hello_frame::hello_frame(config), opt.send_timeout);
    if (!co_await std::move(sending)) {
      drop(link);
      co_return ChannelEnd::retry();
    }
  }

  // Serving.
  auto [out_tx, out_rx] = rt::bounded_channel<std::string>(kOutboundBytes, rt::text_weight);
  auto [ev_tx, ev_rx] = rt::bounded_channel<Event>(kEventBytes, event_weight);
  auto ex = co_await asio::this_coro::executor;
  // Cancelled at teardown. The ticker and both watches wake on it, while the forwarder only checks
  // it between waits.
  rt::CancelToken done;
  // Tells teardown that the reader has made its last use of `link`.
  rt::CancelToken reader_gone;
  asio::co_spawn(
      ex,
      [&link, tx = ev_tx, reader_gone]() -> asio::awaitable<void> {
        for (;;) {
          auto receiving = chan::recv(link);
          chan::Msg m = co_await std::move(receiving);
          using K = chan::Msg::Kind;
          // Nothing more can be read after one of these kinds. The message is still pushed first,
          // so that the loop learns how the link ended.
          const bool last = m.kind == K::Close || m.kind == K::Lost || m.kind == K::Error || m.kind == K::Eof;
          // While the loop is behind, the link is not read: the peer waits instead of our memory.
          auto pushing = tx.push(std::move(m));
          if (!co_await std::move(pushing) || last) break;
        }
        // Reached both after a final message and after a refused push; without it, teardown would
        // wait here for ever.
        reader_gone.cancel();
      },
      asio::detached);
  // A quarter of the shortest limit bounds how late its expiry is noticed: limits of 20, 60 and 10
  // s give a tick every 2.5 s. The 1 ms floor keeps a tiny setting from giving a zero period that
  // would spin.
  const auto period =
      std::max(std::chrono::milliseconds(1), std::min({opt.ping_interval, opt.idle_timeout, opt.welcome_timeout}) / 4);
  asio::co_spawn(
      ex,
      [tx = ev_tx, done, clock, period]() -> asio::awaitable<void> {
        for (;;) {
          auto sleeping = rt::sleep_or_cancel(done, *clock, period);
          if (co_await std::move(sleeping) == rt::SleepOutcome::Cancelled) co_return;
          // Signals go in with send, which is not awaited, while data uses push, which is. A
          // failed send means that the loop has gone.
          if (!tx.send(Tick{})) co_return;
        }
      },
      asio::detached);
  asio::co_spawn(
      ex,
      [tx = ev_tx, done, stop]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto either = stop.cancelled() || done.cancelled();
        co_await std::move(either);
        // Both tokens may be cancelled by the time this resumes; once teardown has begun, a stop
        // has nothing left to end.
        if (stop.is_cancelled() && !done.is_cancelled()) tx.send(Stopped{});
      },
      asio::detached);
  // Read here and not inside the coroutine, so that a request arriving before the watch first runs
  // still counts as a change.
  const std::uint64_t reconnect_seen = session->reconnect_requests().get().second;
  asio::co_spawn(
      ex,
      [tx = ev_tx, done, session, reconnect_seen]() -> asio::awaitable<void> {
        auto changing = rt::until_cancelled(done, session->reconnect_requests().changed(reconnect_seen));
        auto changed = co_await std::move(changing);
        if (changed) tx.send(Reconnect{});
      },
      asio::detached);
  asio::co_spawn(
      ex,
      [tx = ev_tx, done, rx = std::move(out_rx)]() mutable -> asio::awaitable<void> {
        // The wait for a frame is not raced against the end, which would cost a cancelled wait
        // on every wake-up: the end queues an empty text (no frame is empty) behind the rest.
        for (;;) {
          auto popping = rx.pop();
          std::optional<std::string> first = co_await std::move(popping);
          if (!first || first->empty() || done.is_cancelled()) co_return;  // ended, or every sender is gone
          Out out;
          for (bool room = add_to(out, std::move(*first)); room;) {
            auto more = rx.try_pop();
            if (!more) break;
            // The marker is queued only at teardown, which closes the event queue as well, so the
            // frames gathered so far have nowhere to go.
            if (more->empty()) co_return;
            room = add_to(out, std::move(*more));
          }
          auto pushing = tx.push(std::move(out));
          if (!co_await std::move(pushing)) co_return;
        }
      },
      asio::detached);
  // Drops the loop's own sender, so that only the helpers keep the event queue open.
  ev_tx.reset();

  bool welcomed = false;
  // Meaningful only after a welcome on a channel that is not standby, the same condition teardown
  // checks before it detaches the session.
  std::uint64_t attach_id = 0;
  std::shared_ptr<McpPort> mcp;
  std::uint64_t mcp_gen = 0;
  std::uint64_t frame_limit = kDefaultMaxFrame;  // the welcome's, once it came
  std::int64_t last_rx = clock->mono_ms();
  // The welcome timeout runs from here and is not extended by received frames, whereas the idle
  // timeout runs from last_rx.
  const std::int64_t hello_at = last_rx;
  std::int64_t last_ping = last_rx;
  std::uint64_t control_seen = 0;  // WebSocket pings and pongs count as activity too

  // The loop runs until this is set, either in its own body or by on_text.
  std::optional<ChannelEnd> end;
  std::optional<chan::CloseRequest> close_with;  // close the link this way; else drop it
  // Set when the peer closed or the link broke, in which case teardown sends no close of its own.
  bool peer_ended = false;

  auto queue = [&](std::string text) { out_tx.send(std::move(text)); };

  // Handles one text frame and ignores whatever is not a JSON object with a string type. It never
  // awaits: replies go through queue, and a frame that ends the connection only sets end and
  // close_with, which the loop acts on afterwards.
  auto on_text = [&](const std::string& text) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return;
    const json::Value& f = *parsed;
    const std::string* type = f.find("type") ? f.find("type")->if_string() : nullptr;
    if (!type) return;
    const std::string& t = *type;
    // Pings and errors are handled even before the welcome. Later branches need it, except that a
    // standby connection answers a request with an error at once.
    if (t == "ping") {
      queue(pong_frame(f));
    } else if (t == "error") {
      const json::Value* err = f.find("error");
      const json::Value* c = err ? err->find("code") : nullptr;
      const std::string code = (c && c->is_string()) ? c->as_string() : std::string();
      auto after = read_unsigned(err ? err->find("retry_after_ms") : nullptr);
      log("disconnected", "error_frame=" + code);
      close_with = chan::CloseRequest{1000, {}};
      // The server's wait counts only under rate_limited; with another code, a retry_after_ms of
      // 3000 is read but not used.
      end = ChannelEnd::retry(code == "rate_limited" ? after : std::nullopt);
    } else if (t == "welcome") {
      // Attaching a second time would overwrite the ids that teardown needs to detach the first.
      if (welcomed) return;
      if (standby) {
        // A standby connection only reports that it is up: nothing is attached, and frame_limit
        // keeps its default.
        welcomed = true;
        session->set_state_with(ChannelState::Connected, std::nullopt, std::nullopt);
        log("connected", "standby=" + *config.standby);
        return;
      }
      Negotiated n = negotiated(f);
      frame_limit = n.max_frame_bytes;
      // Tested before anything is attached, so this end leaves nothing to detach; `welcomed` is
      // still false.
      if (has_role(config.roles, "dispatch") && n.protocol != kProtocolV2) {
        log("disconnected", "error=dispatch_needs_v2 protocol=" + n.protocol);
        close_with = chan::CloseRequest{1000, "dispatch_needs_v2"};
        end = ChannelEnd{ChannelEnd::RuntimeOutdated{}};
        return;
      }
      ResumeTerms terms = resume::negotiate(f);
      // Attached before the state turns to connected, so the outbound queue is already in place
      // when that state is seen. The confirms are given the same id.
      attach_id = session->attach_with(out_tx, terms);
      const bool confirm = remote_confirm::negotiate(f);
      if (auto confirms = session->confirms()) confirms->attach(attach_id, out_tx, confirm);
      welcomed = true;
      if (n.protocol == kProtocolV2) {
        if (auto host = session->mcp()) {
          // Without the v2 protocol or a host, mcp stays null: an mcp_open is then answered as
          // unsupported, while mcp_close and mcp_message are dropped.
          mcp = std::move(host);
          mcp_gen = mcp->attach(out_tx, n.max_frame_bytes, mcp_terms);
        }
      }
      session->set_state_with(ChannelState::Connected, std::nullopt, std::nullopt);
      log("connected", fmt::format("protocol={}{}{}", n.protocol, terms.resume_requests ? " resume=on" : "",
                                   confirm ? " remote_confirm=on" : ""));
    } else if (t == "request") {
      if (standby) {
        queue(standby_request_error());
      } else if (!welcomed) {
        return;
      } else if (exec_served) {
        // A refusal takes the place of on_request: the session is told of it and the same value
        // goes to the peer. With no gate function, the request goes straight to the session.
        std::optional<json::Value> refusal = gate ? gate(f) : std::nullopt;
        if (!refusal) {
          session->on_request(f);
        } else {
          session->rejected(f, *refusal);
          queue(json::to_string(*refusal));
        }
      } else {
        queue(mcp_only_refusal(f));
      }
    } else if (!welcomed || standby) {
      return;
    } else if (t == "query") {
      std::size_t n = session->on_query(f);
      log("query", fmt::format("requests={}", n));
    } else if (t == "cancel") {
      const json::Value* id = f.find("request_id");
      session->cancel((id && id->is_string()) ? id->as_string() : std::string());
    } else if (t == "mcp_open" || t == "mcp_close" || t == "mcp_message") {
      if (mcp) {
        mcp->on_frame(f);
      } else if (t == "mcp_open") {
        queue(mcp_unsupported(f));
      }
    } else if (t == "confirm_answer") {
      if (auto confirms = session->confirms()) confirms->on_answer(f);
    }
  };

  std::optional<Event> held;  // taken while gathering frames to write; handled next
  while (!end) {
    std::optional<Event> ev = std::exchange(held, std::nullopt);
    if (!ev) {
      auto popping = ev_rx.pop();
      ev = co_await std::move(popping);
    }
    // Having no event means that the queue itself has ended, which is reported like a lost
    // connection.
    if (!ev) {
      end = ChannelEnd::disconnected(welcomed);
      break;
    }
    if (std::holds_alternative<Stopped>(*ev)) {
      // The peer hears only shutdown or revoked; the caller gets the reason from host_stop when
      // there is one.
      close_with = session->going_away() ? chan::CloseRequest{1001, "shutdown"} : chan::CloseRequest{1000, "revoked"};
      session->mark_stopped_by_cancel();
      end = ChannelEnd::stop(session->host_stop().value_or("revoked"));
    } else if (std::holds_alternative<Reconnect>(*ev)) {
      log("disconnected", "reason=policy_changed");
      close_with = chan::CloseRequest{1001, "policy_changed"};
      end = ChannelEnd::disconnected(welcomed);
    } else if (auto* out = std::get_if<Out>(&*ev)) {
      // Frames that queued up meanwhile go out in the same write.
      while (out->texts.size() < kBatchFrames && out->bytes < kBatchBytes) {
        // Takes only what is already waiting. The first event of another kind stays in `held` and
        // ends the gathering, so it is handled right after this write and the order of events is
        // kept.
        held = ev_rx.try_pop();
        auto* next = held ? std::get_if<Out>(&*held) : nullptr;
        if (!next) break;
        // The result of add_to is ignored because the event has to be taken whole: 60 texts in
        // hand and 10 in the next event go out as 70.
        for (std::string& t : next->texts) add_to(*out, std::move(t));
        held.reset();
      }
      // A frame the peer would refuse would end the link and every request on it: it goes out
      // shortened or as its request's failure, or not at all. Only such frames are parsed, off
      // the loop, since they are large.
      if (std::ranges::any_of(out->texts, [&](const std::string& t) { return t.size() > frame_limit; })) {
        // The whole batch goes through fit_frame, which returns fitting texts unchanged, so the
        // frames that remain keep their order.
        auto fitting = rt::spawn_blocking([texts = std::move(out->texts), frame_limit]() mutable {
          std::vector<std::string> kept;
          for (std::string& t : texts) {
            if (auto fit = fit_frame(std::move(t), frame_limit)) kept.push_back(std::move(*fit));
          }
          return kept;
        });
        out->texts = co_await std::move(fitting);
        // Every frame was dropped, so there is nothing to write, but the connection goes on; an
        // event in `held` is handled next.
        if (out->texts.empty()) continue;
      }
      auto sending = chan::send_all(link, std::move(out->texts), opt.send_timeout);
      if (!co_await std::move(sending)) {
        log("disconnected", "error=send_failed_or_timeout");
        end = ChannelEnd::disconnected(welcomed);
      }
    } else if (std::holds_alternative<Tick>(*ev)) {
      const std::int64_t now = clock->mono_ms();
      // This activity is noticed only at a tick, so last_rx may be later than the control frame
      // itself by about one period.
      if (auto* ws = link.websocket(); ws && ws->control_frames() != control_seen) {
        control_seen = ws->control_frames();
        last_rx = now;
      }
      // At most one of these three branches runs per tick, so a connection that is due to end is
      // not pinged first.
      if (!welcomed && now - hello_at >= opt.welcome_timeout.count()) {
        log("disconnected", "error=welcome_timeout");
        close_with = chan::CloseRequest{1000, {}};
        end = ChannelEnd::retry();
      } else if (now - last_rx >= opt.idle_timeout.count()) {
        log("disconnected", fmt::format("error=idle_no_frames_{}s", opt.idle_timeout.count() / 1000));
        close_with = chan::CloseRequest{1001, "idle"};
        end = ChannelEnd::disconnected(welcomed);
      } else if (now - last_ping >= opt.ping_interval.count()) {
        last_ping = now;
        // Only the frame carries now_ms; the timeouts above compare mono_ms readings with each
        // other.
        auto sending = chan::send(link, ping_frame(clock->now_ms()), opt.send_timeout);
        if (!co_await std::move(sending)) {
          log("disconnected", "error=ping_send_failed_or_timeout");
          end = ChannelEnd::disconnected(welcomed);
        }
      }
    } else {
      chan::Msg& m = std::get<chan::Msg>(*ev);
      using K = chan::Msg::Kind;
      switch (m.kind) {
        case K::Text:
          last_rx = clock->mono_ms();
          on_text(m.data);
          break;
        case K::Binary:
        case K::Other: last_rx = clock->mono_ms(); break;
        case K::Close: {
          peer_ended = true;
          // A close without a code counts as 1006, the reserved code for an abnormal closure.
          // on_close has no case for it, so the end becomes disconnected.
          const std::uint16_t code = m.code.value_or(1006);
          {
            std::lock_guard lock(slots->m);
            slots->close_code = code;
          }
          log("disconnected", fmt::format("close_code={} close_reason={}", code, first_chars(m.reason, 80)));
          ChannelEnd e = on_close(code);
          // A plain retry is replaced so that the caller learns whether the connection had been
          // welcomed; a more specific end, such as the one for 4413, is kept.
          end = std::holds_alternative<ChannelEnd::Retry>(e.v) ? ChannelEnd::disconnected(welcomed) : std::move(e);
          break;
        }
        case K::Lost:
        case K::Eof:
          peer_ended = true;
          log("disconnected", m.kind == K::Eof ? std::string("error=eof_without_close") : "error=" + m.data);
          // After a welcome, a link that vanishes without a close is taken for a server restart;
          // before it, for a connection that never got going. K::Error below makes no such
          // distinction.
          end = welcomed ? ChannelEnd{ChannelEnd::ServerRestart{}} : ChannelEnd::disconnected(false);
          break;
        case K::Error:
          peer_ended = true;
          log("disconnected", "error=" + m.data);
          end = ChannelEnd::disconnected(welcomed);
          break;
      }
    }
  }

  // Teardown: the helpers stop, the link is closed as the end asks (or dropped), the reader
  // leaves it, and the session and MCP host let go of this connection's queue.
  done.cancel();
  out_tx.send(std::string());  // the frame forwarder's end
  // With the queue closed, a reader or forwarder waiting for room in it can give up, which the
  // wait for reader_gone below relies on.
  ev_rx.close();
  // A failed send leaves close_with empty, so that link is dropped without trying to write to it
  // again.
  if (!peer_ended && close_with) {
    auto closing = chan::close(link, std::move(close_with), opt.send_timeout);
    co_await std::move(closing);
    // The WebSocket is aborted even after its close was sent, so that a receive still pending in
    // the reader cannot hold up the wait below.
    if (auto* ws = link.websocket()) ws->abort();
  } else {
    drop(link);
  }
  // `link` lives in this coroutine's frame and the reader refers to it, so returning before the
  // reader has left would leave that reference dangling.
  auto leaving = reader_gone.cancelled();
  co_await std::move(leaving);
  // Each detach passes the value its own attach returned and runs only if that attach took place:
  // otherwise mcp is null, or the welcome never came.
  if (mcp) mcp->detach(mcp_gen);
  if (welcomed && !standby) session->detach(attach_id);
  co_return std::move(*end);
}

}  // namespace channel
