// The error of every session import operation, and the texts its I/O failures carry.
#pragma once

#include <optional>
#include <string>
#include <system_error>

#include "rpc_error.h"

namespace session_import {

struct ImportError {
  std::string code;     // upper-case word
  std::string message;  // English, for the desktop's user
  std::optional<std::string> reason;

  ImportError(std::string c, std::string m, std::optional<std::string> r = std::nullopt)
      : code(std::move(c)), message(std::move(m)), reason(std::move(r)) {}
};

// "<system description> (os error N)", as the desktop shows a failed file operation.
std::string io_error_text(const std::error_code& ec);
// The same for the current errno.
std::string io_error_text_errno();

// "NOT_FOUND" "session not found": the one answer for any part of an id's path that is
// missing, unreadable, of the wrong kind or a symbolic link.
ImportError session_not_found();

}  // namespace session_import

namespace tandrel::rpc_error {

// The method error of an import failure: same code and message, {"reason"} details only when
// the failure has a reason.
RpcError reason_details(const session_import::ImportError& e);

}  // namespace tandrel::rpc_error
