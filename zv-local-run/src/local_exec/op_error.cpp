// Mapping of I/O errors to operation failures.
#include "local_exec/op_error.h"

#include <cerrno>

namespace exec {

// The numbers are read as errno values only in the generic and system categories. Another category
// can use the same number for something unrelated, so it is answered with "other error" before the
// switch can misread it.
std::string io_kind(const std::error_code& ec) {
  if (ec.category() != std::generic_category() && ec.category() != std::system_category()) {
    return "other error";
  }
  switch (ec.value()) {
    case ENOENT: return "entity not found";
    case EACCES:
    case EPERM: return "permission denied";
    case EEXIST: return "entity already exists";
    case EISDIR: return "is a directory";
    case ENOTDIR: return "not a directory";
    case ENOSPC: return "no storage space";
    case EROFS: return "read-only filesystem";
    case ELOOP: return "filesystem loop";
    case ENAMETOOLONG: return "invalid filename";
    case EINVAL: return "invalid input";
    case EIO: return "input/output error";
    case EBUSY: return "resource busy";
    case ETXTBSY: return "executable file busy";
    case EFBIG: return "file too large";
    case EINTR: return "operation interrupted";
    case EAGAIN: return "operation would block";
    case ENOTEMPTY: return "directory not empty";
    case EXDEV: return "crosses devices";
    case ETIMEDOUT: return "timed out";
    default: return "other error";
  }
}

local_exec::OpError io_err(const std::error_code& ec, std::string_view subject) {
  const std::string s(subject);
  // The two kinds with a code of their own are taken first, and EACCES and EPERM share "denied".
  // Everything else becomes "internal" and keeps its kind in the message: a full disk (ENOSPC)
  // ends in "no storage space" between the brackets.
  if (ec == std::errc::no_such_file_or_directory) return {"not_found", s + "不存在"};
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
    return {"denied", "没有权限访问" + s};
  }
  return {"internal", "访问" + s + "失败（" + io_kind(ec) + "）"};
}

}  // namespace exec
