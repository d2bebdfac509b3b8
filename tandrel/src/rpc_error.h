// The one error type of the host: what a method answers when it fails.
#pragma once

#include <optional>
#include <string>

#include "json/value.h"

namespace tandrel {

struct RpcError {
  std::string code;
  std::string message;
  std::optional<json::Value> details;  // never holds a JSON null

  RpcError(std::string c, std::string m) : code(std::move(c)), message(std::move(m)) {}

  // Replaces the details; absent or null leaves the error without details.
  RpcError with_details(std::optional<json::Value> d) &&;

  // {"code","message"} and "details" only when set.
  json::Value to_value() const;
};

}  // namespace tandrel
