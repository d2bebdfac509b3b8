// The services "helper.init" builds, in their declared order. Each is shared and kept until
// the process exits; a slot stays empty while this build has no such service.
#pragma once

#include <memory>

namespace zorvick {
class Zorvick;
}
namespace harness {
class HarnessModels;
class HarnessManager;
}  // namespace harness
namespace devices {
class Devices;
class Heartbeat;
}  // namespace devices
namespace local_runs {
class LocalRuns;
}
namespace handoff {
class Handoffs;
}
namespace sync_live {
class LiveSync;
class SyncOnce;
}  // namespace sync_live
namespace local_exec {
class LocalExec;
}
namespace inventory {
class Inventory;
}
namespace store {
class SharedStore;
}
namespace m3 {
class M3;
}

namespace tandrel {

struct HelperState {
  std::shared_ptr<zorvick::Zorvick> zorvick;
  std::shared_ptr<harness::HarnessModels> models;
  std::shared_ptr<devices::Devices> devices;
  std::shared_ptr<harness::HarnessManager> harness;
  std::shared_ptr<local_runs::LocalRuns> local_runs;
  std::shared_ptr<handoff::Handoffs> handoffs;
  std::shared_ptr<sync_live::LiveSync> live_sync;
  std::shared_ptr<sync_live::SyncOnce> sync_once;
  std::shared_ptr<local_exec::LocalExec> local_exec;
  std::shared_ptr<inventory::Inventory> inventory;
  std::shared_ptr<devices::Heartbeat> heartbeat;
  std::shared_ptr<store::SharedStore> store;
  std::shared_ptr<m3::M3> m3;
};

}  // namespace tandrel
