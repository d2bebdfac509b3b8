// The local exec service as the inventory uses it: a thin view that forwards each call.
#pragma once

#include <memory>

#include "inventory/inventory_exec.h"

namespace local_exec {
class LocalExec;
}

namespace inventory {

std::shared_ptr<InventoryExec> inventory_exec(std::shared_ptr<local_exec::LocalExec> exec);

}  // namespace inventory
