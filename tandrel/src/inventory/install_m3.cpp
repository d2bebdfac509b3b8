// The per-sign-in installation of M3 and the policy task.

#include "inventory/install_m3.h"

#include "local_exec/records/request_log.h"
#include "m3/m3.h"
#include "rt/runtime.h"

namespace inventory {

M3Installer::M3Installer(Parts parts) : p_(std::move(parts)) {}

bool M3Installer::install(const std::string& machine_id) {
  {
    // Held so that a sign-out never lands between the hook and the exec records. These calls
    // only hand state to M3 and the local exec service and start tasks; none comes back here.
    std::lock_guard lock(m_);
    if (installed_) return false;
    installed_ = true;
    p_.m3->install(*p_.target, machine_id, p_.home ? p_.home() : std::string());
    p_.m3->run_reporter(m3::bridge_event_sender(p_.client));
    p_.m3->install_exec_records(*p_.target, m3::exec_record_sender(p_.client), {}, session::summarize);
  }
  rt::spawn(policy_task(p_.identity, p_.exec, p_.client));
  return true;
}

void M3Installer::sign_out() {
  std::lock_guard lock(m_);
  p_.m3->sign_out(p_.target.get());
  installed_ = false;
}

}  // namespace inventory
