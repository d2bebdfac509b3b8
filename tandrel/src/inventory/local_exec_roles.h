// The local exec service in the inventory's two roles: the folders, grants and switches the
// inventory reads and changes, and what its policy task drives (migration, live policy, stops).
#pragma once

#include <memory>

#include "inventory/inventory_exec.h"
#include "inventory/policy_task.h"

namespace local_exec {
class LocalExec;
}

namespace inventory {

std::shared_ptr<InventoryExec> inventory_exec(std::shared_ptr<local_exec::LocalExec> exec);
std::shared_ptr<PolicyExec> policy_exec(std::shared_ptr<local_exec::LocalExec> exec);

}  // namespace inventory
