// Error mapping and readings of server answers for the inventory.

#include "inventory/rpc.h"

#include <chrono>

#include "zorvick/errors.h"

namespace inventory {

// Turns the client's errors into method errors and reads server answers tolerantly: a missing or
// mistyped member gives an empty or false result, not a failure. rpc() builds on code() and
// attaches details only for a refusal, the one kind whose code comes from the server. The
// functions share no state.
std::string code(const zorvick::ZvError& e) {
  using K = zorvick::ZvError::Kind;
  switch (e.kind()) {
    case K::NotConfigured:
      return "NOT_CONFIGURED";
    case K::NotSignedIn:
      return "UNAUTHENTICATED";
    case K::Network:
      return "NETWORK";
    case K::Refused:
      return e.code();
    // Both kinds leave the switch and become INTERNAL; rpc() still passes on their message.
    case K::DevIdentityOff:
    case K::UnexpectedResponse:
      break;
  }
  return "INTERNAL";
}

tandrel::RpcError rpc(const zorvick::ZvError& e) {
  tandrel::RpcError out(code(e), e.message());
  if (e.kind() == zorvick::ZvError::Kind::Refused) return std::move(out).with_details(e.details());
  return out;
}

std::optional<std::string> reason(const zorvick::ZvError& e) {
  auto details = e.details();
  if (!details) return std::nullopt;
  const json::Value* r = details->find("reason");
  if (r == nullptr || !r->is_string()) return std::nullopt;
  return r->as_string();
}

bool sync_enabled_of(const json::Value& answer, std::string_view machine_id) {
  const json::Value* machines = answer.find("machines");
  if (machines == nullptr || !machines->is_array()) return false;
  for (const auto& m : machines->as_array()) {
    const json::Value* id = m.find("machine_id");
    if (id == nullptr || !id->is_string() || id->as_string() != machine_id) continue;
    // The first entry with this id decides, even when its flag is missing or not a boolean.
    const json::Value* on = m.find("sync_enabled");
    return on && on->is_bool() && on->as_bool();
  }
  return false;
}

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A negative count cast to unsigned would wrap to a huge time.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace inventory
