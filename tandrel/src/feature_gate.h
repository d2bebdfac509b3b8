// The platform feature gate: which local feature a method family needs, and whether this
// platform has it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc_error.h"

namespace features {

// The feature of a method by its name's prefix, or none ("helper.", "auth.", "devices.", …).
std::optional<std::string_view> feature_of(std::string_view method);

// Nothing when the method may run here, otherwise "UNSUPPORTED_PLATFORM".
std::optional<tandrel::RpcError> gate(std::string_view method);

// The features this platform offers, in their fixed order.
std::vector<std::string> local_features();

}  // namespace features
