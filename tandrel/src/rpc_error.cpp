// RpcError and its JSON form.

#include "rpc_error.h"

namespace tandrel {

// Folds a JSON null into absent details before storing them, so to_value can write "details"
// whenever the optional is set.
RpcError RpcError::with_details(std::optional<json::Value> d) && {
  if (d && d->is_null()) d.reset();
  details = std::move(d);
  return std::move(*this);
}

json::Value RpcError::to_value() const {
  json::Object o;
  o.push_back("code", code);
  o.push_back("message", message);
  if (details) o.push_back("details", *details);
  return o;
}

}  // namespace tandrel
