// The server client's settings: the base address and the optional basic-auth text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorvick {

struct Config {
  std::string base;                       // trimmed, no trailing "/"
  std::optional<std::string> basic_auth;  // "user:password", for the forward connection only

  // Reads the basic-auth file when given (a warning when it cannot be read; no basic auth when
  // its trimmed text holds no ":").
  static Config create(std::string_view base, const std::optional<std::filesystem::path>& basic_auth_file);
};

}  // namespace zorvick
