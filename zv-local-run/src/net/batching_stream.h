// The byte stream under the program's plain WebSocket: reads are served from one large socket
// read at a time, and while held, writes gather in memory to leave in one socket write.
#pragma once

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/handler_continuation_hook.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace net {

// Beast reads a WebSocket frame header through a buffer of 1.5 KiB and answers each message
// with its own socket write; this stream turns a run of small reads into one read of
// kReadChunk, and a run of messages written while held (by Beast, or framed by the caller into
// held_bytes(), perhaps with a payload of the caller's behind them) into one write. Bytes
// Beast writes are copied while held, never otherwise. Only one socket write is ever in
// flight: a flush waits for a write that passed straight through.
// Not safe for concurrent use: it runs on the connection's strand, like the WebSocket above it,
// and every completion runs on the executor of the operation it completes.
class BatchingStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;
  using next_layer_type = boost::beast::tcp_stream;
  static constexpr std::size_t kReadChunk = 128 * 1024;

  explicit BatchingStream(boost::beast::tcp_stream next)
      : next_(std::move(next)), direct_done_(next_.get_executor()) {}
  BatchingStream(BatchingStream&&) = default;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  // From now on writes gather until flush.
  void hold() { held_ = true; }
  // While held: where written bytes gather; the caller may append whole frames of its own.
  std::string& held_bytes() { return flushing_ ? late_ : gathered_; }
  // Writes what gathered (and whatever Beast adds meanwhile), then stops holding. `tail`, if
  // any, goes right behind what gathered, in the same socket write and without being copied;
  // it must stay alive and unchanged until the flush completes.
  template <class Token>
  auto async_flush(boost::asio::const_buffer tail, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, tail](auto handler) {
          tail_ = tail;
          flush_step(std::move(handler));
        },
        token);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          namespace asio = boost::asio;
          if (read_at_ < read_len_) {
            std::size_t n = asio::buffer_copy(b, asio::buffer(read_buf_.data() + read_at_, read_len_ - read_at_));
            read_at_ += n;
            complete(std::move(handler), boost::system::error_code{}, n);
            return;
          }
          if (asio::buffer_size(b) >= kReadChunk) {
            next_.async_read_some(b, std::move(handler));
            return;
          }
          if (read_buf_.empty()) read_buf_.resize(kReadChunk);
          read_at_ = read_len_ = 0;
          next_.async_read_some(
              asio::buffer(read_buf_), step(std::move(handler), [this, b](auto h, boost::system::error_code ec,
                                                                          std::size_t got) {
                read_len_ = got;
                std::size_t n = 0;
                if (got > 0) {
                  n = boost::asio::buffer_copy(b, boost::asio::buffer(read_buf_.data(), got));
                  read_at_ = n;
                }
                std::move(h)(n > 0 ? boost::system::error_code{} : ec, n);
              }));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (!held_ && !flushing_) {
            direct_ = true;
            next_.async_write_some(b, step(std::move(handler), [this](auto h, boost::system::error_code ec,
                                                                      std::size_t n) {
                                     direct_ = false;
                                     direct_done_.cancel();  // a flush waiting for this write goes on
                                     std::move(h)(ec, n);
                                   }));
            return;
          }
          std::string& into = held_bytes();
          std::size_t n = 0;
          for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b); ++it) {
            boost::asio::const_buffer one(*it);
            into.append(static_cast<const char*>(one.data()), one.size());
            n += one.size();
          }
          complete(std::move(handler), boost::system::error_code{}, n);
        },
        token, buffers);
  }

 private:
  // The completion of one step of an operation: runs `then` with the operation's handler, and
  // keeps the handler's executor, allocator, cancellation slot and continuation hint, so the
  // step runs where the operation belongs and costs no extra hop between threads.
  template <class Handler, class Then>
  struct Step {
    Handler handler;
    Then then;
    BatchingStream::executor_type fallback;

    using executor_type = boost::asio::associated_executor_t<Handler, BatchingStream::executor_type>;
    executor_type get_executor() const noexcept { return boost::asio::get_associated_executor(handler, fallback); }
    using allocator_type = boost::asio::associated_allocator_t<Handler>;
    allocator_type get_allocator() const noexcept { return boost::asio::get_associated_allocator(handler); }
    using cancellation_slot_type = boost::asio::associated_cancellation_slot_t<Handler>;
    cancellation_slot_type get_cancellation_slot() const noexcept {
      return boost::asio::get_associated_cancellation_slot(handler);
    }
    template <class... Args>
    void operator()(Args... args) {
      then(std::move(handler), args...);
    }
    friend bool asio_handler_is_continuation(Step* s) {
      using boost::asio::asio_handler_is_continuation;
      return asio_handler_is_continuation(std::addressof(s->handler));
    }
  };
  template <class Handler, class Then>
  auto step(Handler handler, Then then) {
    return Step<Handler, Then>{std::move(handler), std::move(then), next_.get_executor()};
  }

  template <class Handler>
  auto executor_of(const Handler& handler) {
    return boost::asio::get_associated_executor(handler, next_.get_executor());
  }

  template <class Handler, class... Args>
  void complete(Handler handler, Args... args) {
    auto ex = executor_of(handler);
    boost::asio::post(ex, [h = std::move(handler), args...]() mutable { std::move(h)(args...); });
  }

  template <class Handler>
  void flush_step(Handler handler) {
    if (direct_) {
      // A write that passed straight through is still on the socket: wait for it.
      direct_done_.expires_at(boost::asio::steady_timer::time_point::max());
      direct_done_.async_wait(
          step(std::move(handler), [this](auto h, boost::system::error_code) { flush_step(std::move(h)); }));
      return;
    }
    if (gathered_.empty() && tail_.size() == 0) {
      held_ = false;
      complete(std::move(handler), boost::system::error_code{});
      return;
    }
    // What Beast writes meanwhile (a pong) waits in `late_`, then goes out in the next step.
    flushing_ = true;
    const std::array<boost::asio::const_buffer, 2> out{boost::asio::buffer(gathered_), tail_};
    boost::asio::async_write(
        next_, out,
        step(std::move(handler), [this](auto h, boost::system::error_code ec, std::size_t) {
          flushing_ = false;
          tail_ = {};
          gathered_.clear();
          gathered_.append(late_);
          late_.clear();
          if (ec || gathered_.empty()) {
            // Failed, or all written: this runs as the write's completion already, so the
            // handler needs no second trip through the executor.
            held_ = false;
            if (ec) gathered_.clear();
            std::move(h)(ec);
            return;
          }
          flush_step(std::move(h));
        }));
  }

  boost::beast::tcp_stream next_;
  std::string read_buf_;  // kReadChunk bytes once the first small read came
  std::size_t read_at_ = 0, read_len_ = 0;
  std::string gathered_, late_;
  boost::asio::const_buffer tail_;  // the caller's bytes behind `gathered_` in the flush under way
  bool held_ = false;
  bool flushing_ = false;
  bool direct_ = false;                 // a write passed straight to the socket is in flight
  boost::asio::steady_timer direct_done_;  // cancelled when it completes
};

inline void teardown(boost::beast::role_type role, BatchingStream& s, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, BatchingStream& s, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace net
