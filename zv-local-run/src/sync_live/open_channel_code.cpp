// Mapping of file-channel open refusals onto the codes callers act on.

#include "sync_live/open_channel_code.h"

namespace sync_live {

std::string open_channel_code(std::string_view code, std::optional<std::string_view> reason) {
  if (code == "CONFLICT" && reason == "project_not_on_cloud") return "PROJECT_NOT_ON_CLOUD";
  if (code == "ENV_NOT_READY" && reason == "attaching") return "ENV_NOT_READY:attaching";
  return std::string(code);
}

}  // namespace sync_live
