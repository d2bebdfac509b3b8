// The WebSocket's own frame reader against a raw server that writes exact bytes right behind
// its handshake answer: fragments and control frames between them, the answers to pings and
// Close frames, and the frames no server may send.

#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "encoding/base64.h"
#include "loopback_port.h"
#include "net/websocket.h"
#include "rt/runtime.h"

namespace {

using namespace std::chrono_literals;

// An unmasked server frame with the first byte given whole (FIN, reserved bits, opcode).
std::string frame(unsigned char first, std::string_view payload, bool masked = false) {
  std::string f(1, static_cast<char>(first));
  const unsigned char mask = masked ? 0x80 : 0;
  // The length takes one of three forms: up to 125 in the second byte itself, up to 65535 in two
  // bytes after the marker 126, anything larger in eight bytes after the marker 127. A payload of
  // 300 gives 126, 0x01, 0x2C.
  if (payload.size() < 126) {
    f += static_cast<char>(mask | payload.size());
  } else if (payload.size() <= 0xffff) {
    f += static_cast<char>(mask | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  } else {
    f += static_cast<char>(mask | 127);
    // Highest byte first: 70000 is 0x11170, so five zero bytes are followed by 01 11 70.
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((payload.size() >> shift) & 0xff);
  }
  if (masked) f.append(4, '\0');  // a zero key leaves the payload as it is
  f.append(payload);
  return f;
}

// One frame as the client sent it, with the mask already removed. The FIN bit is not kept, so a
// test cannot tell a fragment from a whole message here.
struct ClientFrame {
  unsigned opcode = 0;
  std::string payload;
};

// Reads exactly n bytes; false at the end.
bool read_exact(int fd, char* dst, std::size_t n) {
  while (n > 0) {
    // A stream socket may hand over fewer bytes than asked for, so the loop moves on by what
    // arrived. End of stream and a read error both end it with false.
    const ssize_t got = ::read(fd, dst, n);
    if (got <= 0) return false;
    dst += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// One connection: answers the opening handshake with `frames` in the same write, then records
// the client's frames, unmasked, until its Close or the end.
class RawServer {
 public:
  explicit RawServer(std::string frames) {
    listener_ = testing_support::listen_on_loopback(port_);
    // The thread starts last because serve reads listener_ without a lock. The frames move into
    // the lambda, which keeps them alive for as long as the thread runs.
    thread_ = std::thread([this, frames = std::move(frames)] { serve(frames); });
  }
  ~RawServer() {
    // The thread accepts on the listener, so it is joined before the listener is closed. The join
    // returns only once a client has connected and that connection has ended.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/raw"; }
  // The client's frames; waits until the connection ended.
  const std::vector<ClientFrame>& received() {
    // The join also orders the thread's writes to got_ before this read, which is why the vector
    // has no mutex. The joinable check lets a test call this again and leaves the destructor
    // nothing to wait for.
    if (thread_.joinable()) thread_.join();
    return got_;
  }

 private:
  void serve(const std::string& frames) {
    const int s = ::accept(listener_, nullptr, nullptr);
    std::string head;
    // Reading one byte at a time stops exactly at the blank line, so client bytes behind the
    // request stay in the socket for the frame loop.
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(s, &c, 1) == 1) head += c;
    const std::string field = "Sec-WebSocket-Key: ";
    const auto at = head.find(field);
    const std::string key = head.substr(at + field.size(), head.find("\r\n", at) - at - field.size());
    // WebSocket clients check the accept value, which is the base64 of the SHA-1 over their key
    // and this fixed GUID. With another value the handshake would fail before any frame was looked
    // at.
    const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    // Sending the frames together with the answer means the client may receive both in one read,
    // so bytes behind the HTTP header must reach its frame reader.
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
        base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)) + "\r\n\r\n" + frames;
    (void)::write(s, answer.data(), answer.size());
    for (;;) {
      unsigned char h[2];
      if (!read_exact(s, reinterpret_cast<char*>(h), 2)) break;
      std::uint64_t len = h[1] & 0x7f;
      const int ext = len == 126 ? 2 : len == 127 ? 8 : 0;
      unsigned char more[12];
      // Clients must mask their frames, so four key bytes are always expected after the extended
      // length. Eight plus four is the most that can come, which is the size of the buffer.
      if (!read_exact(s, reinterpret_cast<char*>(more), ext + 4)) break;
      // 126 and 127 are only markers, so the length is rebuilt from the bytes that follow: 0x01,
      // 0x2C becomes 300.
      if (ext) len = 0;
      for (int i = 0; i < ext; ++i) len = (len << 8) | more[i];
      ClientFrame f{h[0] & 0x0fu, std::string(len, '\0')};
      if (!read_exact(s, f.payload.data(), len)) break;
      // The key starts behind the extended length and repeats every four bytes; XOR with it
      // restores the payload.
      for (std::size_t i = 0; i < len; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ more[ext + i % 4]);
      got_.push_back(std::move(f));
      if (got_.back().opcode == 0x8) break;
    }
    ::shutdown(s, SHUT_WR);
    ::close(s);
  }

  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::vector<ClientFrame> got_;
  std::thread thread_;
};

// The code goes out high byte first, so 4000 becomes 0x0F, 0xA0, and the reason follows directly.
std::string close_code(std::uint16_t code, std::string_view reason = {}) {
  std::string p{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  return p.append(reason);
}

class WsFramesTest : public ::testing::Test {
 protected:
  WsFramesTest() : rt_(2, 1) { rt_.start(); }

  // Connects, then reads messages until the first failure.
  struct Outcome {
    std::vector<net::WsMessage> messages;
    net::WsError end;
    std::optional<net::WsClose> close;
    std::uint64_t control = 0;
  };
  Outcome run(RawServer& server) {
    // The lambda captures nothing and takes the URL by value, so the coroutine owns all it needs
    // across its suspensions.
    return rt::block_on([](std::string url) -> boost::asio::awaitable<Outcome> {
      Outcome out;
      auto connecting = proxy::connect_ws_with(net::WsRequest{url, {}}, nullptr);
      auto conn = co_await std::move(connecting);
      // A failed connect returns an Outcome with no messages and the error in end, so a test sees
      // it in the same place as a failed read.
      if (!conn) {
        out.end = conn.error();
        co_return out;
      }
      // A Close from the server also arrives as a failed read, with kind Closed, so this loop
      // needs no other way out.
      for (;;) {
        auto reading = conn->ws.read();
        auto m = co_await std::move(reading);
        if (!m) {
          out.end = m.error();
          break;
        }
        out.messages.push_back(std::move(*m));
      }
      out.close = conn->ws.close_reason();
      out.control = conn->ws.control_frames();
      co_return out;
    }(server.url()));
  }

  rt::Runtime rt_;
};

TEST_F(WsFramesTest, FragmentsJoinAroundControlFramesThatAreAnswered) {
  // With 70000 bytes here and 300 in the message before it, both extended length forms are read as
  // well as the short one.
  const std::string big(70'000, 'b');
  // 0x01 opens a text message without FIN and 0x80 finishes it. The ping 0x89 and the pong 0x8A
  // sit between the two and must not disturb the joining.
  RawServer server(frame(0x01, "hel") + frame(0x89, "p1") + frame(0x8A, "unasked") + frame(0x80, "lo") +
                   frame(0x82, std::string(300, 'm')) + frame(0x82, big) + frame(0x88, close_code(4000, "bye")));
  const Outcome out = run(server);
  ASSERT_EQ(out.messages.size(), 3u) << out.end.message;
  EXPECT_TRUE(out.messages[0].text);
  EXPECT_EQ(out.messages[0].data, "hello");
  EXPECT_FALSE(out.messages[1].text);
  EXPECT_EQ(out.messages[1].data, std::string(300, 'm'));
  EXPECT_EQ(out.messages[2].data, big);
  EXPECT_EQ(out.end.kind, net::WsError::Kind::Closed);
  ASSERT_TRUE(out.close);
  EXPECT_EQ(out.close->code, 4000);
  EXPECT_EQ(out.close->reason, "bye");
  // The ping and the pong are counted; the Close that follows is not.
  EXPECT_EQ(out.control, 2u);
  const auto& sent = server.received();
  // One pong and one Close: the unasked pong gets no reply.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].opcode, 0xAu);
  EXPECT_EQ(sent[0].payload, "p1");
  EXPECT_EQ(sent[1].opcode, 0x8u);
  EXPECT_EQ(sent[1].payload, close_code(4000)) << "the peer's Close is answered with its code";
}

// Frames no server may send fail the connection with our Close and the code for the fault.
TEST_F(WsFramesTest, FramesNoServerMaySendFailTheConnection) {
  struct Case {
    const char* what;
    std::string bytes;
    std::uint16_t code;
  };
  // 0xC1 sets a reserved bit beside FIN, 0x83 is an unassigned data opcode, and 0x09 is a ping
  // without FIN. A Close body needs two bytes for its code, and 1005 may not be sent on the wire.
  // Only the bad text calls for 1007; the rest are protocol errors, 1002.
  const Case cases[] = {
      {"reserved bits", frame(0xC1, "x"), 1002},
      {"masked frame", frame(0x81, "x", true), 1002},
      {"unknown opcode", frame(0x83, "x"), 1002},
      {"continuation first", frame(0x80, "x"), 1002},
      {"data inside a message", frame(0x01, "a") + frame(0x81, "b"), 1002},
      {"fragmented ping", frame(0x09, "x"), 1002},
      {"one-byte close", frame(0x88, "x"), 1002},
      {"reserved close code", frame(0x88, close_code(1005)), 1002},
      {"text not UTF-8", frame(0x81, "\xff\xfe"), 1007},
  };
  for (const Case& c : cases) {
    RawServer server(c.bytes);
    const Outcome out = run(server);
    EXPECT_TRUE(out.messages.empty()) << c.what;
    // Two of the cases send Close frames themselves, and even those must end as an error and not
    // as an ordinary close.
    EXPECT_NE(out.end.kind, net::WsError::Kind::Closed) << c.what;
    const auto& sent = server.received();
    // Exactly one frame also means that the fragmented ping is not answered with a pong before the
    // Close.
    ASSERT_EQ(sent.size(), 1u) << c.what;
    EXPECT_EQ(sent[0].opcode, 0x8u) << c.what;
    EXPECT_EQ(sent[0].payload, close_code(c.code)) << c.what;
  }
}

}  // namespace
