// The open call on the zorvick server, reading its answer and refusals, and the small
// functions of the channel that go with it (jitter, WebSocket address, failure meaning).

#include "local_exec/channel/remote.h"

#include <algorithm>

#include <fmt/format.h>

#include "json/write.h"
#include "local_exec/local_exec_error.h"
#include "logging/log.h"
#include "zorvick/client.h"
#include "zorvick/request_path.h"

namespace channel {

namespace asio = boost::asio;

namespace {

// Reads a string at key a, or at b inside a when b is given. A missing key and a value that isn't
// a string both give nullptr. The pointer refers into v, so it must not outlive that value.
const std::string* string_at(const json::Value& v, std::string_view a, std::string_view b = {}) {
  const json::Value* x = v.find(a);
  if (x && !b.empty()) x = x->find(b);
  return x ? x->if_string() : nullptr;
}

// Null and empty text both become nullopt, so a filled result holds at least one byte and callers
// can test has_value() alone.
std::optional<std::string> non_empty(const std::string* s) {
  if (!s || s->empty()) return std::nullopt;
  return *s;
}

}  // namespace

// Spaces in the kind become commas so that it stays one token in the space-separated line. The
// message goes last, written as a JSON string.
std::string OpenError::log_detail() const {
  std::string k = kind.value_or("-");
  std::replace(k.begin(), k.end(), ' ', ',');
  std::string m = message.value_or("");
  // The first 120 characters, not bytes: cut at a UTF-8 boundary.
  std::size_t chars = 0, cut = 0;
  // Each pass takes one lead byte and then its continuation bytes (10xxxxxx), so chars counts
  // characters while cut counts bytes. A message of 130 two-byte characters stops at chars = 120
  // with cut = 240.
  while (cut < m.size() && chars < 120) {
    ++cut;
    while (cut < m.size() && (static_cast<unsigned char>(m[cut]) & 0xC0) == 0x80) ++cut;
    ++chars;
  }
  m.resize(cut);
  std::string quoted;
  json::write_string(m, quoted);
  return fmt::format("code={} status={} kind={} reason={} message={}", code,
                     status ? std::to_string(*status) : std::string("-"), k, reason.value_or("-"), quoted);
}

// The open without a standby: it goes through the same open_as() with nullopt, so an
// implementation has one open call to write.
asio::awaitable<OpenResult> ExecRemote::open(std::string session_id, std::string device_id) {
  auto opening = open_as(std::move(session_id), std::move(device_id), std::nullopt);
  co_return co_await std::move(opening);
}

ZvExecRemote::ZvExecRemote(std::shared_ptr<zorvick::Zorvick> zorvick, std::shared_ptr<RolesTable> roles,
                           std::shared_ptr<MachineIdSlot> machine_id)
    : zorvick_(std::move(zorvick)), roles_(std::move(roles)), machine_id_(std::move(machine_id)) {}

asio::awaitable<OpenResult> ZvExecRemote::open_as(std::string session_id, std::string device_id,
                                                  std::optional<std::string> standby) {
  std::optional<std::string> machine;
  {
    // The id is copied out and the lock released at the end of this block. The coroutine suspends
    // further down, and a std::mutex must not be held across that, since it may resume on another
    // thread.
    std::lock_guard lock(machine_id_->m);
    machine = machine_id_->id;
  }
  json::Value body;
  // A standby open sends just these three fields; the roles and the machine id belong to the
  // ordinary body below.
  if (standby) {
    json::Object o;
    o.push_back("session_id", session_id);
    o.push_back("device_id", device_id);
    o.push_back("standby", *standby);
    body = json::Value(std::move(o));
  } else {
    std::optional<std::vector<std::string>> roles;
    {
      // Same pattern as above: copy under the lock, use after it. A session not in the table
      // leaves roles empty, and open_body() then omits the field.
      std::lock_guard lock(roles_->m);
      auto it = roles_->roles.find(session_id);
      if (it != roles_->roles.end()) roles = it->second;
    }
    body = remote::open_body(session_id, device_id, roles, machine);
  }
  const std::string path = fmt::format("/v1/sessions/{}/local-exec:channel", zorvick::path_segment(session_id));
  auto sending = zorvick_->send(zorvick::Method::Post, path, std::move(body), {});
  auto answer = co_await std::move(sending);
  // There is no HTTP answer here, so status stays empty and on_open_error() has the code to judge
  // by. The network text is kept as the kind, for the log line.
  if (!answer) {
    OpenError e;
    e.code = local_exec::LocalExecError::from(answer.error()).code;
    if (answer.error().kind() == zorvick::ZvError::Kind::Network) e.kind = answer.error().network_text();
    co_return std::unexpected(std::move(e));
  }
  const json::Value& b = answer->body;
  // Anything outside 200 to 299 is a refusal, a 3xx included. The body supplies code, reason and
  // message; the status and the retry delay are added here, the delay in milliseconds: a count of
  // 7 becomes 7000.
  if (answer->status < 200 || answer->status > 299) {
    OpenError e = remote::open_error(b);
    e.status = answer->status;
    if (answer->retry_after) e.retry_after_ms = static_cast<std::uint64_t>(answer->retry_after->count()) * 1000;
    logging::info("local_exec", "OpenLocalExecChannel refused",
                  {{"status", std::to_string(answer->status)}, {"code", e.code}, {"reason", e.reason.value_or("")}});
    co_return std::unexpected(std::move(e));
  }
  const std::string* url = string_at(b, "channel_url");
  const std::string* ticket = string_at(b, "ticket");
  // An answer without both strings can't be used for a connection. on_open_error() has no case for
  // "DECODE", so it ends as a plain retry.
  if (!url || !ticket) co_return std::unexpected(OpenError{std::nullopt, "DECODE", {}, {}, {}, {}});
  ExecTicket t;
  t.channel_url = *url;
  // An address starting with '/' is a path, so the configured base goes in front; any other
  // address is used as received.
  if (!url->empty() && url->front() == '/' && zorvick_->config()) t.channel_url = zorvick_->config()->base + *url;
  t.ticket = *ticket;
  t.standby = non_empty(string_at(b, "standby"));
  // A policy that from_value() can't read leaves exec_policy empty and doesn't fail the open.
  if (const json::Value* p = b.find("exec_policy")) {
    if (auto pol = local_exec::ExecPolicy::from_value(*p)) t.exec_policy = std::move(*pol);
  }
  // An empty array gives an empty list, which is distinct from the nullopt left by a missing or
  // non-array field. Entries that aren't strings are dropped: ["a", 3] becomes ["a"].
  if (const json::Value* ops = b.find("ops_allow"); ops && ops->is_array()) {
    std::vector<std::string> list;
    for (const auto& x : ops->as_array()) {
      if (x.is_string()) list.push_back(x.as_string());
    }
    t.ops_allow = std::move(list);
  }
  co_return t;
}

asio::awaitable<std::optional<std::string>> ZvExecRemote::authorization() {
  auto getting = zorvick_->quovanta_token();
  auto token = co_await std::move(getting);
  // Without a token the result is empty, and the caller decides how to go on.
  if (!token) co_return std::nullopt;
  co_return "Bearer " + token->access_token;
}

bool serves_exec(const std::vector<std::string>& roles) {
  return roles.empty() || std::ranges::find(roles, "exec") != roles.end() ||
         std::ranges::find(roles, "dispatch") != roles.end();
}


// The order matters: specific reasons are tested before bare codes, and the rate limit comes after
// both. CONFLICT with "archived" stops as session_gone, while CONFLICT with an unlisted reason
// falls through to the retry at the end. A Stop ends run_inner() for good, so a new reason belongs
// here only if retrying can't help.
ChannelEnd on_open_error(const OpenError& e) {
  const std::string r = e.reason.value_or("");
  const bool has_reason = e.reason.has_value();
  const bool conflict = e.code == "CONFLICT";
  const bool precondition = conflict || e.code == "FAILED_PRECONDITION";
  if (conflict && r == "exec_disabled") return ChannelEnd::stop("exec_disabled");
  if (conflict && r == "standby_unsupported") return ChannelEnd::stop("standby_unsupported");
  if (precondition && has_reason) {
    if (r == "device_revoked") return ChannelEnd::stop("device_revoked");
    if (r == "deleted" || r == "archived" || r == "session_archived") return ChannelEnd::stop("session_gone");
    if (r == "not_local_exec" || r == "not_exec_device" || r == "exec_site_changed" || r == "exec_target_changed") {
      return ChannelEnd::stop("exec_site_changed");
    }
  }
  if (e.code == "NOT_FOUND") return ChannelEnd::stop("session_gone");
  // The outdated case carries the server's message along for the session state. Any other reason,
  // or none, is treated as a computer that isn't running yet.
  if (e.code == "ENV_NOT_READY") {
    if (r == "runtime_outdated") return {ChannelEnd::RuntimeOutdated{e.message}};
    return {ChannelEnd::ComputerNotRunning{}};
  }
  if (e.code == "UNAVAILABLE_COMPUTER") return {ChannelEnd::ComputerNotRunning{}};
  // A rate limit without a delay from the server waits 5000 ms. Other failures carry no delay,
  // which leaves the pause to the loop's own backoff.
  if (e.rate_limited()) return ChannelEnd::retry(e.retry_after_ms.value_or(5'000));
  return ChannelEnd::retry();
}

}  // namespace channel

namespace remote {

using channel::non_empty;
using channel::string_at;

json::Value open_body(std::string_view session_id, std::string_view device_id,
                      const std::optional<std::vector<std::string>>& roles,
                      const std::optional<std::string>& machine_id) {
  json::Object o;
  o.push_back("session_id", std::string(session_id));
  o.push_back("device_id", std::string(device_id));
  bool machine_role = false;
  // An empty role list is handled like a missing one: no "roles" field and no machine id.
  if (roles && !roles->empty()) {
    json::Array a;
    for (const auto& r : *roles) {
      a.emplace_back(r);
      machine_role = machine_role || r == "dispatch" || r == "mcp";
    }
    o.push_back("roles", json::Value(std::move(a)));
  }
  // One matching role is enough: ["exec", "mcp"] sends the machine id, ["exec"] doesn't. An empty
  // id is left out as well.
  if (machine_role && machine_id && !machine_id->empty()) o.push_back("machine_id", *machine_id);
  return json::Value(std::move(o));
}

// Code, reason and message fall back independently, so a body may have its code at the top and its
// reason under "error". Status and retry delay aren't in the body; open_as() fills them in.
channel::OpenError open_error(const json::Value& body) {
  channel::OpenError e;
  const std::string* code = string_at(body, "code");
  if (!code) code = string_at(body, "error", "code");
  // The code is never left empty, so later comparisons and log lines have a value to work with.
  e.code = (code && !code->empty()) ? *code : "UNKNOWN";
  const json::Value* details = body.find("details");
  const std::string* reason = details ? details->find("reason") ? details->find("reason")->if_string() : nullptr : nullptr;
  if (!reason) {
    const json::Value* err = body.find("error");
    const json::Value* d = err ? err->find("details") : nullptr;
    const json::Value* rv = d ? d->find("reason") : nullptr;
    reason = rv ? rv->if_string() : nullptr;
  }
  // An empty reason becomes nullopt, which on_open_error() takes as no reason given.
  e.reason = non_empty(reason);
  const std::string* msg = string_at(body, "message");
  if (!msg) msg = string_at(body, "error", "message");
  e.message = non_empty(msg);
  return e;
}

}  // namespace remote
