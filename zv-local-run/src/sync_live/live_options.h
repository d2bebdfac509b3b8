// What a live folder task is started with besides its folder: which device and folder it syncs
// and the device link its channel may ride on.
#pragma once

#include <memory>
#include <string>

namespace device_mux {
class DeviceMux;
}

namespace sync_live {

struct LiveOptions {
  std::string device_id;
  std::string sync_folder_id;
  std::string project_id;
  std::shared_ptr<device_mux::DeviceMux> mux;  // the device multiplexer of the moment, if any
};

}  // namespace sync_live
