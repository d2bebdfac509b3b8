// Loopback fake proxies for tests: an HTTP CONNECT proxy and a SOCKS5 proxy. Each records the
// exact bytes a client sent before the tunnel stood, answers as scripted, and then relays bytes
// to the target (the one the client named, or a fixed one).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_pki.h"

namespace testing_support {

struct Endpoint {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
};

class FakeConnectProxy {
 public:
  struct Options {
    // Written after the request head. A 2xx status line opens the tunnel; anything else is
    // written and the connection is closed.
    std::string reply = "HTTP/1.1 200 Connection established\r\n\r\n";
    // Close right after writing `reply` even when it is a 2xx answer.
    bool close_after_reply = false;
    // Never answer: the connection stays open, silent, until the client leaves.
    bool hang = false;
    // Where the tunnel goes; by default the CONNECT target.
    std::optional<Endpoint> tunnel_to;
    // Spoken to over TLS with this certificate (an https:// proxy).
    std::optional<ServerCert> tls;
  };

  FakeConnectProxy();
  explicit FakeConnectProxy(Options options);
  ~FakeConnectProxy();

  std::uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:{port}" ("https://" with TLS)

  // The request head of each connection (up to and including the blank line), in order.
  std::vector<std::string> heads() const;
  std::size_t connections() const;
  // Waits until `n` request heads arrived; false when the time passes first.
  bool wait_heads(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // Waits until `n` connections were accepted and have ended (the proxy saw them close).
  bool wait_closed(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

class FakeSocks5Proxy {
 public:
  struct Options {
    std::uint8_t method = 0x00;        // the method picked in the greeting answer
    std::uint8_t version = 0x05;       // first byte of the greeting answer
    std::uint8_t auth_status = 0x00;   // second byte of the user/password answer
    std::uint8_t reply_code = 0x00;    // connect reply code
    // The bound address of the connect reply: address type and its bytes (port included).
    std::string bound = std::string("\x01\x7f\x00\x00\x01\x00\x00", 7);
    std::optional<Endpoint> tunnel_to;  // by default the target the client named
  };

  FakeSocks5Proxy();
  explicit FakeSocks5Proxy(Options options);
  ~FakeSocks5Proxy();

  std::uint16_t port() const;
  std::string url(const std::string& scheme = "socks5h") const;  // "{scheme}://127.0.0.1:{port}"

  // Every byte each connection sent before the tunnel stood (or the connection ended).
  std::vector<std::string> received() const;
  bool wait_received(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  bool wait_closed(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace testing_support
