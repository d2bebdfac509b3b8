// The handoff method family.

#include "methods/methods.h"

namespace tandrel::methods {

awaitable<MethodResult> handoff(Helper&, const HelperState&, std::string_view method, const json::Value&) {
  co_return std::unexpected(not_built(method));
}

}  // namespace tandrel::methods
