// The exec channel's small frames and readings: the welcome's terms, the meaning of a close
// code, pings and pongs, and the refusals the connection writes itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/value.h"
#include "local_exec/channel/channel_types.h"
#include "local_exec/mcp/mcp_error.h"

namespace channel {

// A non-negative integer; anything else (negative, fraction, other kind) counts as absent.
std::optional<std::uint64_t> read_unsigned(const json::Value* v);
// A signed 64-bit integer; anything else, or above the signed range, counts as absent.
std::optional<std::int64_t> read_signed(const json::Value* v);

// The protocol ("zv-exec/1" unless a non-empty string) and max_frame_bytes (1 MiB unless a
// positive integer) of a welcome.
Negotiated negotiated(const json::Value& welcome);

// The end that a close code from the server means; ordinary codes give Retry().
ChannelEnd on_close(std::uint16_t code);

// {"type":"pong","t":…} echoing the ping's "t" read as signed, else 0.
std::string pong_frame(const json::Value& ping);
// {"type":"ping","t":now_ms}.
std::string ping_frame(std::int64_t now_ms);

// The refusals the connection answers itself.
std::string standby_request_error();
std::string mcp_only_refusal(const json::Value& request);
// A connection that carries MCP only runs no program that the session chose either.
local_exec::McpError mcp_only_program_refusal();
std::string mcp_unsupported(const json::Value& open);

}  // namespace channel

namespace resume {

// retain_ms when at least 600,000 (else 600 s) and resume_requests when a bool.
channel::ResumeTerms negotiate(const json::Value& welcome);

}  // namespace resume
