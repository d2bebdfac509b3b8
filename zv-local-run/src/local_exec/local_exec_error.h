// The failure of a local exec operation: an upper-case code, an English message and optional
// JSON details, mapped to a method error by the exec methods.
#pragma once

#include <optional>
#include <string>

#include "json/value.h"

namespace zorvick {
class ZvError;
}
namespace devices {
class DevError;
}

namespace local_exec {

struct LocalExecError {
  std::string code;
  std::string message;
  std::optional<json::Value> details;

  static LocalExecError make(std::string code, std::string message) {
    return LocalExecError{std::move(code), std::move(message), std::nullopt};
  }
  // The same error with `details` in place of any earlier ones.
  static LocalExecError with(LocalExecError e, std::optional<json::Value> details) {
    e.details = std::move(details);
    return e;
  }
  // NOT_CONFIGURED, SIGNED_OUT, NETWORK, a refusal's own code and details, else INTERNAL.
  static LocalExecError from(const zorvick::ZvError& e);
  // FOLDER_UNREADABLE "folder: …" for a folder error, else as the server-client error.
  static LocalExecError from(const devices::DevError& e);
};

}  // namespace local_exec
