// Reading a method's params into its record: the one way every handler starts, turning a
// refusal into the method's "INVALID_ARGUMENT" error with the reader's text.
#pragma once

#include <expected>
#include <utility>

#include "json/record.h"
#include "json/value.h"
#include "rpc_error.h"

namespace tandrel {

// `params` is the request's "params" member, or an empty object when the request has none;
// it is read, never changed. An object is read by key, an array by position; anything else,
// null included, is refused. std::optional<P> reads null params as none.
template <class P>
std::expected<P, RpcError> parse_params(const json::Value& params) {
  auto r = json::read<P>(params);
  if (r) return std::move(*r);
  return std::unexpected(RpcError("INVALID_ARGUMENT", std::move(r.error())));
}

}  // namespace tandrel
