// Server failures as method errors, and the small readings every inventory operation shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "rpc_error.h"

namespace zorvick {
class ZvError;
}

namespace inventory {

// "NOT_CONFIGURED", "UNAUTHENTICATED", "NETWORK", the server's own code, else "INTERNAL".
std::string code(const zorvick::ZvError& e);
// The code above, the error's text and a refusal's details.
tandrel::RpcError rpc(const zorvick::ZvError& e);
// A refusal's details "reason" when it is a string.
std::optional<std::string> reason(const zorvick::ZvError& e);
// The "sync_enabled" flag of this machine's first entry in "machines"; false without one.
bool sync_enabled_of(const json::Value& answer, std::string_view machine_id);
// Wall-clock milliseconds since the epoch; 0 before it.
std::uint64_t now_ms();

}  // namespace inventory
