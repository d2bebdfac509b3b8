// Where a folder's sync base lives in the store.
#pragma once

#include <string>
#include <string_view>

namespace sync_live {

// "sync_base:" followed by the sync folder id.
inline std::string key_base(std::string_view sync_folder_id) { return "sync_base:" + std::string(sync_folder_id); }

}  // namespace sync_live
