// Reading the welcome and close codes, and writing the frames the connection answers with.

#include "local_exec/channel/frames.h"

#include <limits>

#include "json/write.h"

namespace channel {

namespace {

// Turns the terms of a welcome into usable values, maps close codes to the way a connection ends,
// and builds the small JSON replies as text. The two integer readers sit under the negotiation and
// the pong, so a missing or wrongly typed field falls back to a default instead of failing.
// Nothing here sends: callers queue or write the returned strings.
json::Value error_object(std::string_view code, std::string_view message) {
  json::Object e;
  e.push_back("code", std::string(code));
  e.push_back("message", std::string(message));
  return json::Value(std::move(e));
}

std::string protocol_error(std::string_view message) {
  json::Object o;
  o.push_back("type", "error");
  o.push_back("error", error_object("protocol", message));
  return json::to_string(json::Value(std::move(o)));
}

}  // namespace

std::optional<std::uint64_t> read_unsigned(const json::Value* v) {
  if (!v || !v->is_u64()) return std::nullopt;
  return v->as_u64();
}

std::optional<std::int64_t> read_signed(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->is_i64()) return v->as_i64();
  // An unsigned value above the signed maximum would turn negative in the cast, so it counts as
  // absent; 9223372036854775807 itself still passes.
  if (v->is_u64() && v->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v->as_u64());
  }
  return std::nullopt;
}

Negotiated negotiated(const json::Value& welcome) {
  Negotiated n;
  const json::Value* p = welcome.find("protocol");
  n.protocol = (p && p->is_string() && !p->as_string().empty()) ? p->as_string() : std::string(kProtocolV1);
  auto max = read_unsigned(welcome.find("max_frame_bytes"));
  // Zero is treated like a missing limit, because as a bound it would let no frame through.
  n.max_frame_bytes = (max && *max > 0) ? *max : kDefaultMaxFrame;
  return n;
}

// 1001 and 1012, the standard codes for going away and service restart, share one end. A code
// without a case becomes a retry, which the serving loop in once then replaces with its own
// disconnected end.
ChannelEnd on_close(std::uint16_t code) {
  switch (code) {
    case 1001:
    case 1012: return {ChannelEnd::ServerRestart{}};
    case 4404: return ChannelEnd::stop("session_gone");
    case 4409: return {ChannelEnd::ComputerNotRunning{}};
    case 4412: return ChannelEnd::stop("exec_site_changed");
    case 4413: return ChannelEnd::stop("replaced");
    default: return ChannelEnd::retry();
  }
}

std::string pong_frame(const json::Value& ping) {
  json::Object o;
  o.push_back("type", "pong");
  o.push_back("t", json::Value::i64(read_signed(ping.find("t")).value_or(0)));
  return json::to_string(json::Value(std::move(o)));
}

std::string ping_frame(std::int64_t now_ms) {
  json::Object o;
  o.push_back("type", "ping");
  o.push_back("t", json::Value::i64(now_ms));
  return json::to_string(json::Value(std::move(o)));
}

std::string standby_request_error() { return protocol_error("standby connection does not accept requests"); }

namespace {
constexpr std::string_view kMcpOnly = "这条连接只承载 MCP 桥接，不执行工具";
}

local_exec::McpError mcp_only_program_refusal() { return local_exec::McpError{"denied", std::string(kMcpOnly)}; }

std::string mcp_only_refusal(const json::Value& request) {
  const json::Value* id = request.find("request_id");
  json::Object o;
  o.push_back("type", "result");
  // An id that is missing or not a string goes out as empty text, so the reply keeps the field.
  o.push_back("request_id", (id && id->is_string()) ? id->as_string() : std::string());
  o.push_back("ok", false);
  o.push_back("error", error_object("denied", kMcpOnly));
  return json::to_string(json::Value(std::move(o)));
}

std::string mcp_unsupported(const json::Value& open) {
  const json::Value* id = open.find("stream_id");
  json::Object o;
  o.push_back("type", "mcp_error");
  // Unlike request_id, the stream id is echoed whatever its JSON kind.
  o.push_back("stream_id", id ? *id : json::Value());
  o.push_back("reason", "helper_outdated");
  o.push_back("message", "这台机器的 helper 不支持 MCP 桥接");
  return json::to_string(json::Value(std::move(o)));
}

}  // namespace channel

namespace resume {

channel::ResumeTerms negotiate(const json::Value& welcome) {
  channel::ResumeTerms t;
  auto ms = channel::read_unsigned(welcome.find("retain_ms"));
  // A shorter retention leaves the default of ResumeTerms in place: 599999 is ignored, 600000 is
  // taken.
  if (ms && *ms >= 600'000) t.retain = std::chrono::milliseconds(*ms);
  const json::Value* r = welcome.find("resume_requests");
  t.resume_requests = r && r->is_bool() && r->as_bool();
  return t;
}

}  // namespace resume
