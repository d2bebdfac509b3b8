// Local exec failures as method errors.

#include "exec_err.h"

namespace tandrel {

RpcError exec_err(local_exec::LocalExecError e) {
  return RpcError(std::move(e.code), std::move(e.message)).with_details(std::move(e.details));
}

}  // namespace tandrel
