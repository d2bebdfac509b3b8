// A cloud peer for benchmarks that costs next to nothing: one thread, blocking loopback socket,
// the WebSocket server side written out by hand, replies gathered into one write before each
// read, so that what is measured is the helper and not its peer.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "encoding/ws_frame.h"
#include "loopback_port.h"

namespace bench {

class CloudPeer {
 public:
  CloudPeer() { listen_ = testing_support::listen_on_loopback(port_); }
  ~CloudPeer() {
    close();
    ::close(listen_);
  }
  CloudPeer(const CloudPeer&) = delete;
  CloudPeer& operator=(const CloudPeer&) = delete;

  std::string url(std::string_view path) const { return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path); }

  // Takes the one connection and answers its opening handshake.
  bool accept() {
    fd_ = ::accept(listen_, nullptr, nullptr);
    if (fd_ < 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    const std::string head = in_.substr(0, end);
    in_.erase(0, end + 4);
    const std::string name = "Sec-WebSocket-Key: ";
    auto at = head.find(name);
    if (at == std::string::npos) return false;
    auto stop = head.find("\r\n", at);
    const std::string key = head.substr(at + name.size(), stop - at - name.size()) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    char accept_key[64];
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(accept_key), digest, SHA_DIGEST_LENGTH);
    out_ += "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
    out_ += accept_key;
    out_ += "\r\n\r\n";
    return flush();
  }

  // Queues a text message; it leaves with the next flush (at the latest before a read waits).
  void queue_text(std::string_view text) { queue(encoding::WsOpcode::Text, text); }
  bool flush() {
    std::size_t at = 0;
    while (at < out_.size()) {
      ssize_t n = ::send(fd_, out_.data() + at, out_.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    out_.clear();
    return true;
  }

  // Ends the connection without a Close frame.
  void close() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
  }

  // The next text message; empty once the connection ended or closed. Pings are answered.
  std::string next_text() {
    std::string message;
    for (;;) {
      std::size_t used = 0;
      int opcode = 0;
      bool fin = false;
      std::string payload;
      while (!parse(used, opcode, fin, payload)) {
        if (!flush() || !fill()) return {};
      }
      in_.erase(0, used);
      if (opcode == 8) return {};
      if (opcode == 9) {
        queue(encoding::WsOpcode::Pong, payload);
        continue;
      }
      if (opcode == 10) continue;
      message += payload;
      if (fin) return message;
    }
  }

 private:
  void queue(encoding::WsOpcode opcode, std::string_view payload) {
    char hdr[encoding::kMaxWsFrameHeader];
    out_.append(hdr, encoding::ws_frame_header(hdr, opcode, payload.size(), nullptr));
    out_ += payload;
  }
  bool fill() {
    char buf[128 * 1024];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // One whole client frame (always masked) at the front of the input.
  bool parse(std::size_t& used, int& opcode, bool& fin, std::string& payload) const {
    const auto* p = reinterpret_cast<const unsigned char*>(in_.data());
    if (in_.size() < 2) return false;
    fin = p[0] & 0x80;
    opcode = p[0] & 0x0F;
    std::uint64_t len = p[1] & 0x7F;
    std::size_t at = 2;
    if (len == 126) {
      if (in_.size() < 4) return false;
      len = (std::uint64_t{p[2]} << 8) | p[3];
      at = 4;
    } else if (len == 127) {
      if (in_.size() < 10) return false;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      at = 10;
    }
    if (in_.size() < at + 4 + len) return false;
    payload.resize(len);
    encoding::ws_mask_copy(payload.data(), std::string_view(in_).substr(at + 4, len), p + at, 0);
    used = at + 4 + len;
    return true;
  }

  int listen_ = -1, fd_ = -1;
  std::uint16_t port_ = 0;
  std::string in_, out_;
};

}  // namespace bench
