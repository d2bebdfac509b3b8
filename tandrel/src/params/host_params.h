// Params of the host's own lifecycle methods: "helper.init", "auth.set" (also the "auth"
// member that other requests may carry) and "helper.shutdown".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace tandrel {

// The platform word when "helper.init" names none.
inline std::string default_platform() { return "macos"; }

struct InitParams {
  std::filesystem::path data_dir;
  std::string client_device_id;
  std::string device_name;
  std::string platform = default_platform();
  std::string client_version;
  std::optional<std::string> zorvick_base;
  std::optional<std::string> basic_auth_file;
  // Present (even empty) replaces the default legacy directory.
  std::optional<std::vector<std::filesystem::path>> legacy_data_dirs;

  friend auto json_record(json::tag<InitParams>) {
    return json::record("InitParams", json::required("data_dir", &InitParams::data_dir),
                        json::required("client_device_id", &InitParams::client_device_id),
                        json::required("device_name", &InitParams::device_name),
                        json::defaulted("platform", &InitParams::platform),
                        json::required("client_version", &InitParams::client_version),
                        json::optional("zorvick_base", &InitParams::zorvick_base),
                        json::optional("basic_auth_file", &InitParams::basic_auth_file),
                        json::optional("legacy_data_dirs", &InitParams::legacy_data_dirs));
  }
};

struct Auth {
  std::string access_token;
  std::uint64_t expires_at = 0;
  std::optional<std::string> user_id;

  friend auto json_record(json::tag<Auth>) {
    return json::record("Auth", json::required("access_token", &Auth::access_token),
                        json::required("expires_at", &Auth::expires_at),
                        json::optional("user_id", &Auth::user_id));
  }
};

// A refusal is not an error here: the handler goes on as if the params were empty.
struct ShutdownParams {
  std::optional<std::string> mode;

  friend auto json_record(json::tag<ShutdownParams>) {
    return json::record("P", json::optional("mode", &ShutdownParams::mode));
  }
};

}  // namespace tandrel
