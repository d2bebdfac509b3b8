// Mapping of device-registry failures to method errors.

#include "dev_err.h"

namespace tandrel {

RpcError dev_err(devices::DevError e) {
  return RpcError(e.code(), e.message()).with_details(e.details());
}

RpcError conflict_err(const conflicts::ConflictError& e) {
  return RpcError(e.code(), e.message()).with_details(e.details());
}

}  // namespace tandrel
