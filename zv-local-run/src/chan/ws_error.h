// Short texts for WebSocket failures, for logs and end reasons, and the test of whether a
// failure only means the peer went away.
#pragma once

#include <string>

#include "net/websocket.h"

namespace chan {

// "closed", "io kind=ConnectionReset", "tls", "protocol …" (at most 80 characters), "url",
// "http status=401" or "other".
std::string ws_error_detail(const net::WsError& e);

// True when the connection was closed or already closed, or dropped by the peer (reset,
// aborted, broken pipe, unexpected end).
bool is_peer_reset(const net::WsError& e);

}  // namespace chan
