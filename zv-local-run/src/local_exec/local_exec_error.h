// The failure of a local exec operation: an upper-case code, an English message and optional
// JSON details, mapped to a method error by the exec methods.
#pragma once

#include <optional>
#include <string>

#include "json/value.h"

namespace local_exec {

struct LocalExecError {
  std::string code;
  std::string message;
  std::optional<json::Value> details;

  static LocalExecError make(std::string code, std::string message) {
    return LocalExecError{std::move(code), std::move(message), std::nullopt};
  }
};

}  // namespace local_exec
