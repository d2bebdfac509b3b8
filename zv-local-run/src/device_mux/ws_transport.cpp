// WebSocket messages to and from zv-mux wire items. Writes run under the session's limit by
// dropping the connection when it passes, so a hung write cannot hold the writer.

#include "device_mux/ws_transport.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

namespace device_mux {

namespace {

namespace asio = boost::asio;

class WsTransport final : public zv_mux::Transport {
 public:
  explicit WsTransport(net::WebSocket ws) : ws_(std::move(ws)) {}
  ~WsTransport() override {
    if (timer_) timer_->cancel();
  }

  asio::awaitable<zv_mux::WireIn> receive() override {
    for (;;) {
      if (done_ || !ws_.is_open()) co_return zv_mux::WireIn{};
      auto reading = ws_.read_or_control();
      auto m = co_await std::move(reading);
      if (m) {
        if (m->control) co_return zv_mux::WireIn{zv_mux::WireIn::Kind::Alive, {}, {}, {}};
        if (m->text) continue;  // only binary messages carry frames
        zv_mux::WireIn in;
        in.kind = zv_mux::WireIn::Kind::Frame;
        in.bytes = std::move(m->data);
        co_return in;
      }
      done_ = true;
      zv_mux::WireIn in;
      in.kind = zv_mux::WireIn::Kind::Close;
      if (m.error().kind == net::WsError::Kind::Closed) {
        if (auto cr = ws_.close_reason()) {
          in.code = cr->code;
          in.reason = cr->reason;
        }
      }
      co_return in;
    }
  }

  asio::awaitable<bool> send(zv_mux::WireOut item, std::chrono::milliseconds limit) override {
    if (item.kind == zv_mux::WireOut::Kind::Close) {
      close_sent_ = true;
      auto closing = ws_.close(item.code, std::move(item.reason), limit);
      co_await std::move(closing);
      co_return true;
    }
    // One watchdog timer for all writes, re-armed only when it fires: a write that runs past
    // the limit gets the connection dropped, which fails it. Both run on the session's strand.
    if (!timer_) timer_.emplace(co_await asio::this_coro::executor);
    limit_ = limit;
    write_started_ = std::chrono::steady_clock::now();
    writing_ = true;
    if (!armed_) arm(limit);
    // A DATA fragment goes out from the sender's message buffer, its header in front.
    auto writing = ws_.send_binary_parts(item.bytes, item.tail());
    auto r = co_await std::move(writing);
    writing_ = false;
    co_return r.has_value() && !timed_out_;
  }

  asio::awaitable<bool> send_frames(std::vector<zv_mux::WireOut> items, std::chrono::milliseconds limit) override {
    if (!timer_) timer_.emplace(co_await asio::this_coro::executor);
    limit_ = limit;
    write_started_ = std::chrono::steady_clock::now();
    writing_ = true;
    if (!armed_) arm(limit);
    std::vector<net::WsPartsInPlace> parts;
    parts.reserve(items.size());
    for (const auto& item : items) parts.push_back(net::WsPartsInPlace{item.bytes, item.tail_to_change()});
    // The items stay alive here until the write is done: the parts view their bytes, and the
    // payloads are masked where the senders' messages hold them.
    auto writing = ws_.send_binary_batch(std::move(parts));
    auto r = co_await std::move(writing);
    writing_ = false;
    co_return r.has_value() && !timed_out_;
  }

  void arm(std::chrono::steady_clock::duration d) {
    armed_ = true;
    timer_->expires_after(d);
    timer_->async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;  // cancelled: the transport may be gone
      armed_ = false;
      if (!writing_) return;
      auto ran = std::chrono::steady_clock::now() - write_started_;
      if (ran >= limit_) {
        timed_out_ = true;
        ws_.abort();
        return;
      }
      arm(limit_ - ran);
    });
  }

  asio::awaitable<void> close(std::chrono::milliseconds limit) override {
    if (close_sent_ || !ws_.is_open()) {
      ws_.abort();
      co_return;
    }
    close_sent_ = true;
    auto closing = ws_.close(0, {}, limit);  // a Close frame without payload
    co_await std::move(closing);
  }

 private:
  net::WebSocket ws_;
  std::optional<asio::steady_timer> timer_;  // handlers hold `this`: cancelled before the transport goes
  std::chrono::steady_clock::time_point write_started_;
  std::chrono::steady_clock::duration limit_{};
  bool armed_ = false;
  bool writing_ = false;
  bool timed_out_ = false;
  bool done_ = false;
  bool close_sent_ = false;
};

}  // namespace

std::shared_ptr<zv_mux::Transport> ws_transport(net::WebSocket ws) {
  return std::make_shared<WsTransport>(std::move(ws));
}

}  // namespace device_mux
