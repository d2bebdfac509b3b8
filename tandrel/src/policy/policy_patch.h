// The desktop's side of the machine policy: checking a requested change before it goes to the
// server, and the view of a policy answer with every key present.
#pragma once

#include <expected>
#include <string_view>

#include "json/value.h"
#include "rpc_error.h"

namespace policy {

// The known keys in their fixed order, each checked; unknown keys dropped, null values skipped.
// The first bad key ends the check with "INVALID_ARGUMENT".
std::expected<json::Object, tandrel::RpcError> validate_patch(const json::Value& params);

// The twelve keys of the desktop's view; missing or malformed values take their defaults.
json::Object view(const json::Value& answer, std::string_view machine_id);

}  // namespace policy
