// The failure of an exec-channel operation (a short lower-case code and a Chinese message for
// the cloud user), and how an I/O error becomes one.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace local_exec {

struct OpError {
  std::string code;
  std::string message;

  static OpError make(std::string code, std::string message) {
    return OpError{std::move(code), std::move(message)};
  }
  friend bool operator==(const OpError&, const OpError&) = default;
};

}  // namespace local_exec

namespace exec {

// "not_found" "{subject}不存在", "denied" "没有权限访问{subject}", else "internal"
// "访问{subject}失败（{short English kind}）".
local_exec::OpError io_err(const std::error_code& ec, std::string_view subject);

// The short English name of an I/O error's kind ("not found", "permission denied", ...).
std::string io_kind(const std::error_code& ec);

}  // namespace exec
