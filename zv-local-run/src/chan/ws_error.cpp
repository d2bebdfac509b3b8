// Mapping of the WebSocket layer's failure kinds onto the link layer's detail texts.

#include "chan/ws_error.h"

#include <fmt/format.h>

namespace chan {

namespace {

// Turns a WebSocket failure into a short detail text and decides whether it only means the peer
// has gone. Both answers start from the same test, which takes a NotConnected error filed under
// Other for a closed connection, so it reads "closed" and also counts as a peer reset.
bool already_closed(const net::WsError& e) {
  return e.kind == net::WsError::Kind::Closed ||
         (e.kind == net::WsError::Kind::Other && e.io == net::IoKind::NotConnected);
}

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    // Steps over the lead byte, then its continuation bytes, so the cut falls between characters:
    // a two-byte "é" counts once.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return s.substr(0, i);
}

}  // namespace

std::string ws_error_detail(const net::WsError& e) {
  if (already_closed(e)) return "closed";
  switch (e.kind) {
    case net::WsError::Kind::Io: return fmt::format("io kind={}", net::io_kind_name(e.io));
    case net::WsError::Kind::Timeout: return fmt::format("io kind={}", net::io_kind_name(net::IoKind::TimedOut));
    case net::WsError::Kind::Tls: return "tls";
    case net::WsError::Kind::Url: return "url";
    case net::WsError::Kind::Handshake:
      if (e.status) return fmt::format("http status={}", *e.status);
      // The prefix counts towards the 80, which leaves 71 characters for the message.
      return first_chars("protocol " + e.message, 80);
    default: return "other";
  }
}

bool is_peer_reset(const net::WsError& e) {
  if (already_closed(e)) return true;
  if (e.kind != net::WsError::Kind::Io) return false;
  switch (e.io) {
    case net::IoKind::ConnectionReset:
    case net::IoKind::ConnectionAborted:
    case net::IoKind::BrokenPipe:
    case net::IoKind::UnexpectedEof: return true;
    default: return false;
  }
}

}  // namespace chan
