// What a live folder task is started with besides its folder: which device and folder it syncs,
// its timings and limits, and the device link its channel may ride on.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace device_mux {
class DeviceMux;
}

namespace sync_live {

using std::chrono::milliseconds;

struct LiveOptions {
  std::string device_id;
  std::string sync_folder_id;
  std::string project_id;
  milliseconds ping_every{20'000};
  milliseconds idle_timeout{120'000};
  milliseconds connect_timeout{15'000};
  milliseconds settle{400};
  milliseconds max_settle{2'000};
  milliseconds report_every{5'000};
  milliseconds not_running_retry{30'000};
  milliseconds activity_every{200};
  milliseconds persist_every{1'000};
  milliseconds backlog_pause{120'000};
  double backoff_scale = 1.0;
  std::uint32_t pump_batch = 200;  // 0 counts as 1
  std::shared_ptr<device_mux::DeviceMux> mux;  // the device multiplexer of the moment, if any

  static LiveOptions make(std::string device_id, std::string sync_folder_id, std::string project_id) {
    LiveOptions o;
    o.device_id = std::move(device_id);
    o.sync_folder_id = std::move(sync_folder_id);
    o.project_id = std::move(project_id);
    return o;
  }
};

}  // namespace sync_live
