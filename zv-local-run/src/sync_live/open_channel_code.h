// The code a refused file-channel open is reported with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sync_live {

// "PROJECT_NOT_ON_CLOUD" for CONFLICT/project_not_on_cloud, "ENV_NOT_READY:attaching" for
// ENV_NOT_READY/attaching, otherwise the server's code itself.
std::string open_channel_code(std::string_view code, std::optional<std::string_view> reason);

}  // namespace sync_live
