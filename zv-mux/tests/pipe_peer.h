// The far end of an in-memory transport for session tests: the test thread reads what the
// session wrote and writes frames back, building and parsing every header byte by hand so
// the session is checked against the wire format, not against its own encoder.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rt/queue.h"
#include "eventually.h"
#include "rt/runtime.h"
#include "zv_mux/transport.h"

namespace mux_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What the session wrote: a frame message or a WebSocket close; `ended` once it closed the
// transport.
struct Written {
  enum Kind { Frame, Close, Ended } kind = Ended;
  std::uint32_t id = 0;
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint8_t reserved[2] = {0, 0};
  std::string payload;  // Frame: bytes after the header; Close: the reason
  std::uint16_t code = 0;
};

struct Pipe {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Written> written;
  std::size_t frames_written = 0;
  bool transport_closed = false;
  bool fail_writes = false;
  bool hold_writes = false;  // writes wait (blocking the writer's thread) until released
  bool write_waiting = false;
  rt::Sender<zv_mux::WireIn> tx;
  rt::Receiver<zv_mux::WireIn> rx;
};

inline Written parse_written(const std::string& m) {
  Written w;
  w.kind = Written::Frame;
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(m.at(i))); };
  w.id = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
  w.type = static_cast<std::uint8_t>(b(4));
  w.flags = static_cast<std::uint8_t>(b(5));
  w.reserved[0] = static_cast<std::uint8_t>(b(6));
  w.reserved[1] = static_cast<std::uint8_t>(b(7));
  w.payload = m.substr(8);
  return w;
}

class PipeTransport final : public zv_mux::Transport {
 public:
  explicit PipeTransport(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}

  asio::awaitable<zv_mux::WireIn> receive() override {
    if (done_) co_return zv_mux::WireIn{};
    auto popping = p_->rx.pop();
    auto item = co_await std::move(popping);
    if (!item || item->kind != zv_mux::WireIn::Kind::Frame) done_ = true;
    if (!item) co_return zv_mux::WireIn{};
    co_return std::move(*item);
  }

  asio::awaitable<bool> send(zv_mux::WireOut item, std::chrono::milliseconds) override {
    std::unique_lock lock(p_->m);
    if (p_->hold_writes) {
      p_->write_waiting = true;
      p_->cv.notify_all();
      p_->cv.wait(lock, [&] { return !p_->hold_writes; });
      p_->write_waiting = false;
    }
    if (p_->fail_writes || p_->transport_closed) co_return false;
    if (item.kind == zv_mux::WireOut::Kind::Frame) {
      std::string bytes = item.flat();
      if (bytes.size() < 8) co_return false;
      p_->written.push_back(parse_written(bytes));
      ++p_->frames_written;
    } else {
      Written w;
      w.kind = Written::Close;
      w.code = item.code;
      w.payload = item.reason;
      p_->written.push_back(w);
    }
    p_->cv.notify_all();
    co_return true;
  }

  asio::awaitable<void> close(std::chrono::milliseconds) override {
    {
      std::lock_guard lock(p_->m);
      if (!p_->transport_closed) {
        p_->transport_closed = true;
        p_->written.push_back(Written{});
      }
      p_->cv.notify_all();
    }
    // Ends a pending receive, as closing a socket does.
    own_tx_.send(zv_mux::WireIn{});
    co_return;
  }

  void attach(rt::Sender<zv_mux::WireIn> tx) { own_tx_ = std::move(tx); }

 private:
  std::shared_ptr<Pipe> p_;
  rt::Sender<zv_mux::WireIn> own_tx_;
  bool done_ = false;
};

// Header bytes written out one by one: id big-endian, type, flags, two zero bytes.
inline std::string raw(std::uint32_t id, std::uint8_t type, std::uint8_t flags, std::string payload = {}) {
  std::string out;
  out.push_back(static_cast<char>(id >> 24));
  out.push_back(static_cast<char>((id >> 16) & 0xff));
  out.push_back(static_cast<char>((id >> 8) & 0xff));
  out.push_back(static_cast<char>(id & 0xff));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  out.push_back('\0');
  out.push_back('\0');
  return out + payload;
}

inline std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 8) & 0xff),
          static_cast<char>(v & 0xff)};
}

inline std::uint32_t read_be32(const std::string& s) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s.at(i))); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

class Peer {
 public:
  Peer() : p_(std::make_shared<Pipe>()) {
    auto [tx, rx] = rt::channel<zv_mux::WireIn>();
    p_->tx = tx;
    p_->rx = std::move(rx);
    transport_ = std::make_shared<PipeTransport>(p_);
    transport_->attach(std::move(tx));
  }

  std::shared_ptr<zv_mux::Transport> transport() const { return transport_; }

  void send(std::string message) {
    zv_mux::WireIn in;
    in.kind = zv_mux::WireIn::Kind::Frame;
    in.bytes = std::move(message);
    p_->tx.send(std::move(in));
  }
  void send_frame(std::uint32_t id, std::uint8_t type, std::uint8_t flags, std::string payload = {}) {
    send(raw(id, type, flags, std::move(payload)));
  }
  void send_close(std::optional<std::uint16_t> code, std::string reason) {
    zv_mux::WireIn in;
    in.kind = zv_mux::WireIn::Kind::Close;
    in.code = code;
    in.reason = std::move(reason);
    p_->tx.send(std::move(in));
  }
  void fail_writes() {
    std::lock_guard lock(p_->m);
    p_->fail_writes = true;
  }
  // Stops the session's writer inside its next write until release_writes.
  void hold_writes() {
    std::lock_guard lock(p_->m);
    p_->hold_writes = true;
  }
  bool wait_write_held(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(p_->m);
    return p_->cv.wait_for(lock, limit, [&] { return p_->write_waiting; });
  }
  void release_writes() {
    std::lock_guard lock(p_->m);
    p_->hold_writes = false;
    p_->cv.notify_all();
  }

  // The next thing the session wrote, waiting at most `limit`.
  std::optional<Written> next(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(p_->m);
    if (!p_->cv.wait_for(lock, limit, [&] { return !p_->written.empty(); })) return std::nullopt;
    Written w = std::move(p_->written.front());
    p_->written.pop_front();
    return w;
  }
  // The next frame, skipping keepalive PINGs.
  std::optional<Written> next_frame(std::chrono::milliseconds limit = 5s) {
    for (;;) {
      auto w = next(limit);
      if (!w || w->kind != Written::Frame || w->type != 6) return w;
    }
  }
  // Whatever the session has written and the test has not taken yet.
  std::size_t pending() {
    std::lock_guard lock(p_->m);
    return p_->written.size();
  }
  std::size_t frames_written() {
    std::lock_guard lock(p_->m);
    return p_->frames_written;
  }

 private:
  std::shared_ptr<Pipe> p_;
  std::shared_ptr<PipeTransport> transport_;
};

using rt::spawn_future;
using testing_support::eventually;

}  // namespace mux_test
