// Turning the server client's and the device registry's errors into local exec errors.

#include "local_exec/local_exec_error.h"

#include "devices/dev_error.h"
#include "zorvick/errors.h"

namespace local_exec {

// Flattens typed errors into a code, message and details; the switch has no default, so a kind
// without a case would leave the code empty.
LocalExecError LocalExecError::from(const zorvick::ZvError& e) {
  using K = zorvick::ZvError::Kind;
  std::string code;
  switch (e.kind()) {
    case K::NotConfigured: code = "NOT_CONFIGURED"; break;
    case K::NotSignedIn: code = "SIGNED_OUT"; break;
    case K::Network: code = "NETWORK"; break;
    case K::Refused: code = e.code(); break;
    case K::DevIdentityOff:
    case K::UnexpectedResponse: code = "INTERNAL"; break;
  }
  return LocalExecError{std::move(code), e.message(), e.details()};
}

LocalExecError LocalExecError::from(const devices::DevError& e) {
  // A wrapped server-client error goes through the other overload and keeps its details; only the
  // registry's own errors end up without any.
  if (const zorvick::ZvError* zv = e.zv()) return from(*zv);
  return LocalExecError{e.code(), e.message(), std::nullopt};
}

}  // namespace local_exec
