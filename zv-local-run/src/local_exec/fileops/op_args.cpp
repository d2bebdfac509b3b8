// Strict argument reading, path texts and I/O error kinds for the file operations.
#include "local_exec/fileops/op_args.h"

#include <cerrno>

#include "unicode/text.h"

namespace exec {

// Nothing is converted: a number or null gives the same error as a missing key, while an empty
// string is accepted.
std::expected<std::string, local_exec::OpError> arg_required(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  if (v == nullptr || !v->is_string()) {
    return std::unexpected(local_exec::OpError{"protocol", "缺少 " + std::string(key)});
  }
  return v->as_string();
}

std::string io_kind(const std::error_code& ec) {
  // Error numbers mean something only within their category. Without this test, a value of 2 from
  // some other library would be reported as ENOENT, "entity not found".
  if (ec.category() != std::generic_category() && ec.category() != std::system_category()) return "other error";
  switch (ec.value()) {
    case ENOENT: return "entity not found";
    case EACCES:
    case EPERM: return "permission denied";
    case EISDIR: return "is a directory";
    case ENOTDIR: return "not a directory";
    case ELOOP: return "filesystem loop";
    case ENAMETOOLONG: return "invalid filename";
    case EINVAL: return "invalid input";
    case EIO: return "input/output error";
    case EFBIG: return "file too large";
    case EINTR: return "operation interrupted";
    case EAGAIN: return "operation would block";
    default: return "other error";
  }
}

// The replacement loses information, so two different paths can give the same text; use it for
// display and keep the original path for opening.
std::string path_text(const std::filesystem::path& p) { return unicode::utf8_lossy(p.native()); }

}  // namespace exec
