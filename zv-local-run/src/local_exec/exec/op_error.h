// The failure of one exec-channel operation (short lower-case code, message for the cloud user)
// and the mapping of input/output errors onto it.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace local_exec {

struct OpError {
  std::string code;  // "not_found", "denied", "internal", "protocol", ...
  std::string message;

  friend bool operator==(const OpError&, const OpError&) = default;
};

}  // namespace local_exec

namespace exec {

// "not_found" "{subject}不存在", "denied" "没有权限访问{subject}", otherwise "internal"
// "访问{subject}失败（{what}）" with a short English description of the error.
local_exec::OpError io_err(const std::error_code& err, std::string_view subject);

}  // namespace exec
