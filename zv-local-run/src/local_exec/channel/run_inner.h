// The reconnect loop that holds a session's exec channel open: one connection at a time,
// jittered pauses, the server-restart window, bounded waiting, and the end reason.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "chan/channel_log.h"
#include "local_exec/channel/channel_session.h"
#include "local_exec/channel/channel_types.h"
#include "local_exec/channel/remote.h"
#include "rt/cancel.h"

namespace channel {

// Runs until a connection stops the channel, a bounded wait runs out, or the token fires;
// gives the reason the channel ended.
boost::asio::awaitable<std::string> run_inner(ChannelConfig config, ChannelOptions options,
                                              std::shared_ptr<ChannelSession> session,
                                              std::shared_ptr<ExecRemote> remote, rt::CancelToken stop);

// The end after the stop token fired: the host's recorded reason, or "revoked".
std::string stop_cancelled(ChannelSession& session, const SessionLog& log);

}  // namespace channel
