// The conflict methods of the sync family: listing a folder's conflicts, the two sides of one,
// and settling one with the user's choice.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "helper.h"

namespace tandrel::methods {

// "sync.list_conflicts", "sync.conflict_diff" and "sync.resolve_conflict".
boost::asio::awaitable<MethodResult> conflict_method(const HelperState& state, std::string_view method,
                                                     const json::Value& params);

}  // namespace tandrel::methods
