// The byte stream under the program's WebSocket (plain or TLS): reads are served from one large
// read of the stream below at a time, and while held, writes gather in memory to leave in one
// write.
#pragma once

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/handler_continuation_hook.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace net {

// Reads: a run of small reads (Beast's, during the opening handshake) is served from one read
// of kReadChunk; larger reads pass straight through. Writes: while held, whole frames gather in
// held_bytes() and one flush writes them, perhaps with a payload of the caller's behind them
// that is never copied; on a plain socket the flush first writes what the socket takes at once
// from the flushing thread. Unheld writes (the handshake's) pass straight through.
// One writer at a time (the WebSocket's write lock) and one reader at a time; a read and a
// write may be under way together, as they touch nothing in common here. Every completion runs
// on the executor of the operation it completes.
template <class Next>
class BatchingStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;
  static constexpr std::size_t kReadChunk = 128 * 1024;

  template <class... Args>
  explicit BatchingStream(Args&&... args)
      : next_(std::forward<Args>(args)...) {}
  BatchingStream(BatchingStream&&) = default;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  // Until the blank line that ends an HTTP head has been read, reads stop right behind it, so
  // that a reader of the opening handshake never takes in the bytes of the first frames.
  void stop_after_http_head() { head_only_ = true; }

  // From now on writes gather until flush.
  void hold() { held_ = true; }
  // While held: where written bytes gather; the caller may append whole frames of its own.
  std::string& held_bytes() { return gathered_; }
  // Starts the flush of what gathered, with `tail` (if any) right behind it in the same socket
  // write and never copied: on a plain socket, writes what the socket takes right now from this
  // thread. True when that was all, and holding stops; otherwise async_flush writes the rest,
  // and `tail` must stay alive and unchanged until it completes.
  bool flush_now(boost::asio::const_buffer tail) {
    const std::array<boost::asio::const_buffer, 2> both{boost::asio::buffer(gathered_), tail};
    return flush_now(both);
  }
  // The same for a flush of `buffers` in order, which view the gathered bytes (no longer to
  // change) and payloads of the caller's between or behind them; together they must cover all
  // that gathered.
  bool flush_now(std::span<const boost::asio::const_buffer> buffers) {
    out_.assign(buffers.begin(), buffers.end());
    out_at_ = 0;
    if (!drained()) write_now();
    if (!drained()) return false;
    end_flush();
    return true;
  }
  // Writes what flush_now left, then stops holding.
  template <class Token>
  auto async_flush(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(out_at_));
          out_at_ = 0;
          boost::asio::async_write(
              next_, out_, step(std::move(handler), [this](auto h, boost::system::error_code ec, std::size_t) {
                // This runs as the write's completion already: the handler needs no second
                // trip through the executor.
                end_flush();
                std::move(h)(ec);
              }));
        },
        token);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          namespace asio = boost::asio;
          if (read_at_ < read_len_) {
            const std::size_t n = serve(b);
            complete(std::move(handler), boost::system::error_code{}, n);
            return;
          }
          if (asio::buffer_size(b) >= kReadChunk && !head_only_) {
            next_.async_read_some(b, std::move(handler));
            return;
          }
          if (read_buf_.empty()) read_buf_.resize(kReadChunk);
          read_at_ = read_len_ = 0;
          next_.async_read_some(
              asio::buffer(read_buf_), step(std::move(handler), [this, b](auto h, boost::system::error_code ec,
                                                                          std::size_t got) {
                read_len_ = got;
                const std::size_t n = got > 0 ? serve(b) : 0;
                std::move(h)(n > 0 ? boost::system::error_code{} : ec, n);
              }));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (!held_) {
            next_.async_write_some(b, std::move(handler));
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

  // Copies what is read and not yet served into `b`, stopping behind the end of an HTTP head
  // while one is awaited.
  template <class MutableBuffers>
  std::size_t serve(const MutableBuffers& b) {
    std::size_t n = std::min(read_len_ - read_at_, boost::asio::buffer_size(b));
    if (head_only_) {
      static constexpr char kEnd[] = "\r\n\r\n";
      for (std::size_t i = 0; i < n; ++i) {
        const char c = read_buf_[read_at_ + i];
        head_matched_ = c == kEnd[head_matched_] ? head_matched_ + 1 : (c == '\r' ? 1 : 0);
        if (head_matched_ == 4) {
          head_only_ = false;
          n = i + 1;
          break;
        }
      }
    }
    n = boost::asio::buffer_copy(b, boost::asio::buffer(read_buf_.data() + read_at_, n));
    read_at_ += n;
    return n;
  }

  template <class Handler>
  auto executor_of(const Handler& handler) {
    return boost::asio::get_associated_executor(handler, next_.get_executor());
  }

  // Completes an operation that finished at once: never inside the call that started it, and
  // as a continuation of the caller, which awaits it, so on this thread once it yields rather
  // than by waking another.
  template <class Handler, class... Args>
  void complete(Handler handler, Args... args) {
    auto ex = executor_of(handler);
    boost::asio::defer(ex, [h = std::move(handler), args...]() mutable { std::move(h)(args...); });
  }

  // On a plain socket: writes what the socket takes right now straight from this thread and
  // advances `out_` past it. The event loop's own first try takes the socket's lock in the
  // reactor, which its thread then waits for whenever the socket reports readiness meanwhile;
  // this stream has one writer at a time and writes nothing else after the handshake, so no
  // operation of the loop's can be writing beside it. Errors are left to the write that follows.
  void write_now() {
    if constexpr (requires { next_.socket().native_handle(); }) {
      auto& socket = next_.socket();
      if (!socket.is_open()) return;
      constexpr std::size_t kMaxIov = 64;
      while (out_at_ < out_.size()) {
        ::iovec iov[kMaxIov];
        std::size_t count = 0, offered = 0;
        for (std::size_t i = out_at_; i < out_.size() && count < kMaxIov; ++i) {
          if (out_[i].size() == 0) continue;
          iov[count++] = {const_cast<void*>(out_[i].data()), out_[i].size()};
          offered += out_[i].size();
        }
        if (count == 0) break;
        ::msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = count;
        const ::ssize_t n = ::sendmsg(socket.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) return;
        consume(static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < offered) return;  // the socket is full
      }
    }
  }

  // Advances the flush past `n` written bytes.
  void consume(std::size_t n) {
    for (; out_at_ < out_.size() && n > 0; ++out_at_) {
      const std::size_t here = std::min(n, out_[out_at_].size());
      out_[out_at_] += here;
      n -= here;
      if (out_[out_at_].size() > 0) return;
    }
    while (out_at_ < out_.size() && out_[out_at_].size() == 0) ++out_at_;
  }

  bool drained() const {
    for (std::size_t i = out_at_; i < out_.size(); ++i) {
      if (out_[i].size() > 0) return false;
    }
    return true;
  }

  void end_flush() {
    out_.clear();
    out_at_ = 0;
    gathered_.clear();
    held_ = false;
  }

  Next next_;
  std::string read_buf_;  // kReadChunk bytes once the first small read came
  std::size_t read_at_ = 0, read_len_ = 0;
  std::string gathered_;
  std::vector<boost::asio::const_buffer> out_;  // what the flush under way has still to write,
  std::size_t out_at_ = 0;                      // from this one on
  bool head_only_ = false;
  unsigned head_matched_ = 0;  // bytes of the blank line's CR LF CR LF seen so far
  bool held_ = false;
};

template <class Next>
void teardown(boost::beast::role_type role, BatchingStream<Next>& s, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, BatchingStream<Next>& s, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace net
