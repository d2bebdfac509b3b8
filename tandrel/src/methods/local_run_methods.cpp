// The local_run method family.

#include "methods/methods.h"

namespace tandrel::methods {

awaitable<MethodResult> local_run(Helper&, const HelperState&, std::string_view method, const json::Value&) {
  co_return std::unexpected(not_built(method));
}

}  // namespace tandrel::methods
