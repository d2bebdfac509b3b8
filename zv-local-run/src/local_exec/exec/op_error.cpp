// Input/output errors as operation failures for the cloud user.

#include "local_exec/exec/op_error.h"

#include <cerrno>

namespace exec {

local_exec::OpError io_err(const std::error_code& err, std::string_view subject) {
  std::string s(subject);
  if (err == std::errc::no_such_file_or_directory) return {"not_found", s + "不存在"};
  if (err == std::errc::permission_denied || err == std::errc::operation_not_permitted) {
    return {"denied", "没有权限访问" + s};
  }
  return {"internal", "访问" + s + "失败（" + err.message() + "）"};
}

}  // namespace exec
