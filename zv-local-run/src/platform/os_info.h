// The operating system's name and version, as the heartbeat reports them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct OsInfo {
  std::string name;
  std::string version;  // at most 32 characters
  friend bool operator==(const OsInfo&, const OsInfo&) = default;
};

// From /etc/os-release (or /usr/lib/os-release); nothing when neither names a version.
std::optional<OsInfo> os_info();

// The reading of one os-release text: NAME (else "Linux") and VERSION_ID.
std::optional<OsInfo> parse_os_release(std::string_view text);

}  // namespace platform
