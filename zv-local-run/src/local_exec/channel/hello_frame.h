// The hello a channel sends once connected, and its one-line summary for the debug log.
#pragma once

#include <string>

#include "local_exec/channel/channel_types.h"

namespace hello_frame {

// Compact JSON text in the fixed key order; a standby hello carries "standby" for "cwd",
// empty "roots" and none of the folder extras.
std::string hello_frame(const channel::ChannelConfig& config);

// "cwd=… roots=[\"…\"] user_claude_md_present=… user_claude_md_bytes=…".
std::string hello_log_summary(const channel::ChannelConfig& config);

}  // namespace hello_frame
