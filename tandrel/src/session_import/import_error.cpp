// Import errors and their method-error form.

#include "session_import/import_error.h"

#include <cerrno>
#include <cstring>

#include "json/object_builder.h"

namespace session_import {

// Turns I/O failures into readable texts and import errors into method errors; a code of the
// system or generic category gets its strerror text and number, while other categories keep their
// own message.
std::string io_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return std::string(std::strerror(ec.value())) + " (os error " + std::to_string(ec.value()) + ")";
  }
  return ec.message();
}

// Call this straight after the failure, because a later library call may overwrite errno.
std::string io_error_text_errno() { return io_error_text(std::error_code(errno, std::system_category())); }

ImportError session_not_found() { return ImportError("NOT_FOUND", "session not found"); }

}  // namespace session_import

namespace tandrel::rpc_error {

RpcError reason_details(const session_import::ImportError& e) {
  RpcError out(e.code, e.message);
  if (e.reason) return std::move(out).with_details(json::ObjectBuilder(1).add("reason", *e.reason).take());
  return out;
}

}  // namespace tandrel::rpc_error
