/*
 * Serves one accepted WebSocket on a non-blocking descriptor, without locks, so one thread must
 * make all calls. next() drives it: each pump() round writes queued frames, waits in ppoll and
 * reads; parse() cuts the bytes into frames, and on_frame() turns finished ones into inbox
 * messages, replies or the closing exchange. A failed write, a broken protocol or the end of the
 * stream leads to end(), which closes the descriptor once and leaves a Closed message for next().
 * Sending can end the connection too, so code after a queue() or write_some() must not assume it
 * is still open.
 */
#include "ws_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "rt/string_read_buffer.h"

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;
using encoding::WsOpcode;

// Larger messages end the connection, as a server's limit would.
constexpr std::uint64_t kMaxMessage = std::uint64_t{1} << 30;
// Room for several frames at once; a payload at least this large is read straight into its
// message.
constexpr std::size_t kReadChunk = 256 * 1024;
// A paced connection is read this much at a time, so that its rate holds.
constexpr std::size_t kPacedChunk = 16 * 1024;
// Queued bytes past this are written at once rather than when the owner next waits.
constexpr std::size_t kWriteSoon = 256 * 1024;
// Buffers given back beyond this many are freed instead of kept.
constexpr std::size_t kSpares = 8;
// The most pieces one sendmsg gathers; write_some() loops for the rest.
constexpr int kIovecs = 64;

}  // namespace

// Takes over fd, which end() closes. Frames that came with the handshake are parsed at once, so
// the connection can end, and on_closed run, before the constructor returns.
WsSocket::WsSocket(int fd, std::string early, RecordedRequest handshake, Options options)
    : fd_(fd), handshake_(std::move(handshake)), options_(std::move(options)), in_(std::move(early)) {
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  if (options_.read_rate > 0) {
    // A small receive buffer, so that a fast sender soon waits for the paced reads.
    const int size = 64 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  paced_from_ = Clock::now();
  assembling_.kind = Message::Binary;
  if (!parse()) end();
}

WsSocket::~WsSocket() { end(); }

// Messages already received are handed out before the Closed one, even if the connection has ended
// meanwhile. closed_ is copied out, not moved, so later calls get it again.
std::optional<WsSocket::Message> WsSocket::next(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    if (!inbox_.empty()) {
      Message m = std::move(inbox_.front());
      inbox_.pop_front();
      return m;
    }
    if (closed_) return closed_;
    if (!pump(until) && inbox_.empty() && !closed_) return std::nullopt;
  }
}

void WsSocket::recycle(std::string buffer) {
  if (spare_.size() < kSpares) spare_.push_back(std::move(buffer));
}

void WsSocket::send_text(std::string text) { queue(WsOpcode::Text, std::move(text)); }

void WsSocket::send_binary(std::string bytes) { queue(WsOpcode::Binary, std::move(bytes)); }

void WsSocket::ping() { queue(WsOpcode::Ping, {}); }

void WsSocket::flush() {
  if (!ended_ && !write_some()) end();
}

bool WsSocket::stall(std::chrono::milliseconds limit) {
  if (ended_) return true;
  const int size = 4096;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  const auto until = Clock::now() + limit;
  for (;;) {
    // Only the end of the connection is asked for: the bytes waiting to be read stay unread.
    pollfd p{fd_, POLLRDHUP, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    // Waits in slices of at most 100 ms; a timeout or a signal just goes round again.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
    if (r < 0 && errno != EINTR) break;
    if (r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) break;
  }
  end();
  return true;
}

void WsSocket::close(std::uint16_t code, std::string reason) {
  if (close_sent_ || ended_) return;
  // Queued before close_sent_ is set, because queue() drops whatever comes after that.
  queue(WsOpcode::Close, encoding::ws_close_payload(code, reason));
  close_sent_ = true;
  if (!write_some()) return end();
  // Both Close frames have passed: the server drops the connection.
  if (close_seen_ && out_.empty()) end();
}

void WsSocket::queue(WsOpcode opcode, std::string payload) {
  if (close_sent_ || ended_) return;
  char head[encoding::kMaxWsFrameHeader];
  const std::size_t n = encoding::ws_frame_header(head, opcode, payload.size(), nullptr);
  out_.emplace_back(head, n);
  out_bytes_ += n + payload.size();
  // An empty string must not be queued: write_some() removes entries only while it has written
  // bytes to account for, so an empty one alone in the queue would keep it looping.
  if (!payload.empty()) out_.push_back(std::move(payload));
  if (out_bytes_ >= kWriteSoon && !write_some()) end();
}

// Returns true after ending the connection as well, since closed_ is then set and next() returns
// it. False means that a round brought nothing and `until` has passed.
bool WsSocket::pump(Clock::time_point until) {
  if (ended_) return true;
  if (!out_.empty() && !write_some()) {
    end();
    return true;
  }
  auto now = Clock::now();
  bool read = true;
  auto wait_until = until;
  if (options_.read_rate > 0) {
    // Nothing more is read before the bytes so far are due at the set rate.
    const auto due = paced_from_ + std::chrono::microseconds(paced_bytes_ * 1'000'000 / options_.read_rate);
    if (due > now) {
      read = false;
      wait_until = std::min(until, due);
    }
  }
  const auto left = std::max(wait_until - now, Clock::duration::zero());
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  const timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  pollfd p{fd_, static_cast<short>((read ? POLLIN : 0) | (out_.empty() ? 0 : POLLOUT)), 0};
  const int r = ::ppoll(&p, 1, &timeout, nullptr);
  if (r < 0 && errno != EINTR) {
    end();
    return true;
  }
  // A wait cut short at `due` is not the caller's timeout: the next round may read.
  if (r <= 0) return Clock::now() < until;
  if ((p.revents & POLLOUT) && !write_some()) {
    end();
    return true;
  }
  if ((p.revents & (POLLIN | POLLHUP | POLLERR)) && read && !read_some()) end();
  return true;
}

// True also when the socket takes no more for now, the rest staying queued; false only when the
// connection failed.
bool WsSocket::write_some() {
  while (!out_.empty()) {
    iovec iov[kIovecs];
    int n = 0;
    for (auto it = out_.begin(); it != out_.end() && n < kIovecs; ++it, ++n) {
      const std::size_t skip = n == 0 ? sent_ : 0;
      iov[n] = {it->data() + skip, it->size() - skip};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(n);
    const ssize_t w = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    auto done = static_cast<std::size_t>(w);
    out_bytes_ -= done;
    // A write may stop inside any piece. With a 2-byte header and a 100-byte payload queued, 50
    // bytes written remove the header and leave sent_ at 48 in the payload.
    while (done > 0) {
      const std::size_t rest = out_.front().size() - sent_;
      if (done < rest) {
        sent_ += done;
        break;
      }
      done -= rest;
      sent_ = 0;
      out_.pop_front();
    }
  }
  return true;
}

bool WsSocket::read_some() {
  const std::size_t most = options_.read_rate > 0 ? kPacedChunk : kReadChunk;
  // Only with in_ used up may the socket be read past it; otherwise newer bytes would land ahead
  // of older ones still buffered.
  if (frame_ && !frame_->control() && at_ == in_.size() && frame_->len - frame_got_ >= kReadChunk &&
      options_.read_rate == 0) {
    // A large payload lands where its message keeps it and is unmasked there.
    char* dst = assembling_.data.data() + (assembling_.data.size() - (frame_->len - frame_got_));
    const ssize_t n = ::recv(fd_, dst, static_cast<std::size_t>(frame_->len - frame_got_), 0);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    phase_ = encoding::ws_mask_copy(dst, std::string_view(dst, static_cast<std::size_t>(n)), frame_->key.data(), phase_);
    frame_got_ += static_cast<std::uint64_t>(n);
    if (frame_got_ == frame_->len) on_frame();
    return parse();
  }
  if (at_ > 0) {
    in_.erase(0, at_);
    at_ = 0;
  }
  const std::size_t had = in_.size();
  rt::resize_for_read(in_, had + most);
  const ssize_t n = ::recv(fd_, in_.data() + had, most, 0);
  // Cut back to what arrived before the result is looked at, or the unused room would later be
  // parsed as the client's bytes.
  in_.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  if (n == 0) return false;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  paced_bytes_ += static_cast<std::uint64_t>(n);
  return parse();
}

bool WsSocket::parse() {
  while (!ended_) {
    const std::string_view avail = std::string_view(in_).substr(at_);
    if (!frame_) {
      FrameHeader h;
      const auto size = client_frame_header(avail, h);
      if (!size) return false;
      if (*size == 0 || avail.size() < *size) return true;
      at_ += *size;
      // A control frame may not be split or carry more than 125 bytes; it has its own buffer, so
      // it can arrive between the fragments of a message.
      if (h.control() ? (h.len > 125 || !h.fin) : assembling_.data.size() + h.len > kMaxMessage) return false;
      // The payload lands where the message keeps it (a recycled buffer where the owner gave
      // one back).
      if (h.control()) {
        control_.assign(static_cast<std::size_t>(h.len), '\0');
      } else {
        if (assembling_.data.empty() && !spare_.empty()) {
          assembling_.data = std::move(spare_.back());
          spare_.pop_back();
          assembling_.data.clear();
        }
        rt::resize_for_read(assembling_.data, assembling_.data.size() + static_cast<std::size_t>(h.len));
      }
      frame_ = h;
      frame_got_ = 0;
      phase_ = 0;
      // An empty frame has to be finished here, since the code below finishes one only after
      // copying payload bytes.
      if (h.len == 0) on_frame();
      continue;
    }
    if (avail.empty()) return true;
    const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(avail.size(), frame_->len - frame_got_));
    std::string& into = frame_->control() ? control_ : assembling_.data;
    // The buffer already has its full size, so the missing bytes are its tail. With 10 bytes from
    // an earlier fragment and 3 of this frame's 8 here, the next goes to 18 - 5 = 13.
    char* dst = into.data() + (into.size() - static_cast<std::size_t>(frame_->len - frame_got_));
    phase_ = encoding::ws_mask_copy(dst, avail.substr(0, k), frame_->key.data(), phase_);
    at_ += k;
    frame_got_ += k;
    if (frame_got_ == frame_->len) on_frame();
  }
  return true;
}

void WsSocket::on_frame() {
  // Copied and cleared first, so that parse() takes the bytes after this frame as a new header.
  const FrameHeader h = *frame_;
  frame_.reset();
  switch (h.opcode) {
    case WsOpcode::Ping:
      queue(WsOpcode::Pong, std::move(control_));
      return;
    case WsOpcode::Pong:
      ++pongs_;
      return;
    case WsOpcode::Close: {
      Message closed;
      closed.kind = Message::Closed;
      // The code is sent high byte first: 0x03 0xE8 gives 1000. A shorter payload leaves the
      // message's default code.
      if (control_.size() >= 2) {
        closed.close_code = static_cast<std::uint16_t>((static_cast<unsigned char>(control_[0]) << 8) |
                                                       static_cast<unsigned char>(control_[1]));
        closed.data = control_.substr(2);
      }
      close_seen_ = true;
      closed_ = std::move(closed);
      if (!close_sent_) {
        queue(WsOpcode::Close, encoding::ws_close_payload(closed_->close_code, {}));
        close_sent_ = true;
      }
      // What is queued goes out before the connection drops, within a little while.
      const auto until = Clock::now() + std::chrono::seconds(2);
      // write_some() also returns true when the socket is full, so the deadline is what stops this
      // for a client that no longer reads.
      while (!out_.empty() && write_some() && Clock::now() < until) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 10);
      }
      end();
      return;
    }
    default:
      break;
  }
  // A continuation frame matches neither line and keeps the kind set by the message's first frame.
  if (h.opcode == WsOpcode::Text) assembling_.kind = Message::Text;
  if (h.opcode == WsOpcode::Binary) assembling_.kind = Message::Binary;
  if (!h.fin) return;
  inbox_.push_back(std::move(assembling_));
  assembling_ = Message();
  assembling_.kind = Message::Binary;
}

void WsSocket::end() {
  if (ended_) return;
  // Set before anything else, so that a second call returns early and cannot close a descriptor
  // number that has since been reused.
  ended_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  out_.clear();
  out_bytes_ = 0;
  if (!closed_) {
    closed_ = Message();
    closed_->kind = Message::Closed;
  }
  // Comes last, when closed_ is set and the descriptor is gone.
  if (options_.on_closed) options_.on_closed();
}

}  // namespace testing_support
