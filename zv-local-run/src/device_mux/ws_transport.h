// The zv-mux transport over the program's WebSocket: frames as binary messages, the session's
// close as a WebSocket Close, and the peer's Close or the connection's end as the session's end.
#pragma once

#include <memory>

#include "net/websocket.h"
#include "zv_mux/transport.h"

namespace device_mux {

std::shared_ptr<zv_mux::Transport> ws_transport(net::WebSocket ws);

}  // namespace device_mux
