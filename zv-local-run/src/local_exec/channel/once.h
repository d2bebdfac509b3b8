// One connection of a session's exec channel, from the open call to its end: connect, hello,
// welcome, serving the cloud runner's frames and the connection's own timers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "local_exec/channel/channel_session.h"
#include "local_exec/channel/channel_types.h"
#include "local_exec/channel/remote.h"
#include "rt/cancel.h"

namespace channel {

// What a connection leaves for the reconnect loop: the error of a failed open and the code of
// a close received from the server. The loop takes each, leaving the slot empty.
struct EndSlots {
  std::mutex m;
  std::optional<OpenError> open_error;
  std::optional<std::uint16_t> close_code;

  std::optional<OpenError> take_open_error();
  std::optional<std::uint16_t> take_close_code();
};

// Runs one connection; every path ends with exactly one ChannelEnd.
boost::asio::awaitable<ChannelEnd> once(std::shared_ptr<ExecRemote> remote, std::shared_ptr<ChannelSession> session,
                                        ChannelConfig config, ChannelOptions options, rt::CancelToken stop,
                                        std::shared_ptr<EndSlots> slots);

}  // namespace channel
