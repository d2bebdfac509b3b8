// The method error of a device-registry or conflict failure: its code, display text and
// details, passed on unchanged so that a server refusal reaches the desktop as the server wrote it.
#pragma once

#include "devices/dev_error.h"
#include "rpc_error.h"
#include "sync_engine/conflict_resolution.h"

namespace tandrel {

RpcError dev_err(devices::DevError e);
RpcError conflict_err(const conflicts::ConflictError& e);

}  // namespace tandrel
