// Once after each sign-in, as soon as this computer's machine id is known: the M3 hook for the
// local exec service, the two reporters and the policy task; the sign-out undoes it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "inventory/policy_task.h"
#include "local_exec/m3_hook.h"

namespace m3 {
class M3;
}

namespace inventory {

class M3Installer {
 public:
  struct Parts {
    std::shared_ptr<m3::M3> m3;
    std::shared_ptr<zorvick::Zorvick> client;
    std::shared_ptr<local_exec::M3Target> target;  // the local exec service
    std::shared_ptr<IdentitySource> identity;
    std::shared_ptr<PolicyExec> exec;  // the local exec service as the policy task drives it
    std::function<std::string()> home;  // the home folder of the inventory's scan context
  };

  explicit M3Installer(Parts parts);

  // Runs only while the installed mark is clear, then sets it: M3's hook, the bridge-event
  // reporter, the exec records with their reporter, then the policy task on a task of its own.
  // False when this sign-in was installed already.
  bool install(const std::string& machine_id);
  // The hook taken back, the items cleared, that sign-in's reporters ended with what they
  // hold, and the mark cleared so that the next sign-in installs again.
  void sign_out();

 private:
  Parts p_;
  std::mutex m_;
  bool installed_ = false;
};

}  // namespace inventory
