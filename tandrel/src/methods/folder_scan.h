// The desktop's looks at a local folder before it uploads or syncs it: the upload listing and
// the bounded sync pre-scan. Both need no initialisation and keep no state.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>

#include "helper.h"
#include "params/import_params.h"

namespace tandrel::methods {

// "upload.scan": every file an upload would carry (".git" included), with its size.
boost::asio::awaitable<MethodResult> upload_scan(const json::Value& params);
// "sync.prescan": how many files and bytes a sync would cover, within a file limit and a time.
boost::asio::awaitable<MethodResult> sync_prescan(const json::Value& params);

// The pre-scan's bounds from its params, after the pattern and positivity checks.
struct PrescanBounds {
  std::uint64_t max_files = 0;
  std::chrono::milliseconds timeout{0};
};
std::expected<PrescanBounds, RpcError> prescan_bounds(const SyncPrescanParams& params);

}  // namespace tandrel::methods
