// Channels on device links: a gateway channel rides as one stream of the link of its kind
// when a mux runs, and falls back to its own WebSocket when the link is out of use.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "device_mux/device_mux.h"
#include "zv_mux/session.h"

namespace device_mux {

// The OPEN payload: {"kind":"local_exec"|"file_sync","ticket":…}.
std::string open_payload(LinkKind kind, std::string_view ticket);

struct OpenResult {
  enum class Kind : std::uint8_t { Direct, Stream, Failed };
  Kind kind = Kind::Direct;
  std::optional<zv_mux::MuxStream> stream;  // Stream
  std::uint16_t code = 0;                   // Failed: the server's refusal code, else 1006
};

// Not over the mux without a mux or outside the gateway; otherwise waits at most `limit` for
// the link and opens a stream on it.
boost::asio::awaitable<OpenResult> open_stream(std::shared_ptr<DeviceMux> mux, std::string url, std::string ticket,
                                               LinkKind kind, std::chrono::milliseconds limit);

}  // namespace device_mux
