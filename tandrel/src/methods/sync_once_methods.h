// The one-shot sync methods: "sync.now", "sync.push", "sync.pull", "sync.retry" and
// "sync.pending".
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "helper.h"
#include "params/sync_params.h"

namespace tandrel::methods {

// Runs after the params were read and checked; answers once the work has ended.
boost::asio::awaitable<MethodResult> sync_once_run(const HelperState& state, std::string_view method,
                                                   SyncOnceParams params);

}  // namespace tandrel::methods
