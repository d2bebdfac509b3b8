// The thread and loopback acceptor behind each fake network fixture (private to testing/src).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "tls_terminator.h"

namespace testing_support {

namespace asio = boost::asio;
using asio::ip::tcp;

// The io_context and the acceptor are destroyed in stop(), while the rest of the state is still
// alive: the coroutine frames they own refer to it.
struct LoopThread {
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::optional<asio::io_context> io{std::in_place};
  std::optional<tcp::acceptor> acceptor{std::in_place, *io,
                                        tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::uint16_t port_ = acceptor->local_endpoint().port();
  std::thread thread;
  std::size_t accepted = 0;
  std::size_t closed = 0;
  std::unique_ptr<TlsTerminator> tls;  // set when the fixture speaks TLS

  std::uint16_t port() const { return port_; }
  void start() {
    thread = std::thread([this] { io->run(); });
  }
  void stop() {
    io->stop();
    if (thread.joinable()) thread.join();
    acceptor.reset();
    io.reset();
  }
  template <class Pred>
  bool wait(std::chrono::milliseconds limit, Pred pred) const {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, pred);
  }
  void bump_closed() {
    std::lock_guard lock(m);
    ++closed;
    cv.notify_all();
  }
};

// Serves one accepted connection with `serve`, through TLS when the fixture speaks it; a
// failed handshake ends the connection without a request.
template <class State, class Serve>
asio::awaitable<void> serve_accepted(std::shared_ptr<State> st, Serve serve, tcp::socket s) {
  auto plain = TlsTerminator::plain_side(st->loop.tls.get(), std::move(s));
  std::optional<tcp::socket> served = co_await std::move(plain);
  if (!served) {
    st->loop.bump_closed();
    co_return;
  }
  auto serving = serve(st, std::move(*served));
  co_await std::move(serving);
}

}  // namespace testing_support
