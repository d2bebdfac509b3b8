// The method error of a local exec failure: its code and message, and its details unless they
// are absent or JSON null.
#pragma once

#include "local_exec/local_exec_error.h"
#include "rpc_error.h"

namespace tandrel {

RpcError exec_err(local_exec::LocalExecError e);

}  // namespace tandrel
