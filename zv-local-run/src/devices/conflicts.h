// The server's record of a sync folder's conflicts: listing them and posting a resolution.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/dev_error.h"
#include "json/value.h"

namespace zorvick {
class Zorvick;
}

namespace conflicts {

// GET "/v1/sync/conflicts?sync_folder_id={}" (plus "&status={}"): the "conflicts" array as
// sent; an answer without one lists none.
boost::asio::awaitable<devices::DevResult<std::vector<json::Value>>> list_remote(
    std::shared_ptr<zorvick::Zorvick> zv, std::string folder_id, std::optional<std::string> status);

// POST ":resolve" with the choice as given, then POST ":ack"; answers the second answer. A
// refused resolution is answered at once and nothing is acknowledged.
boost::asio::awaitable<devices::DevResult<json::Value>> post_resolution(std::shared_ptr<zorvick::Zorvick> zv,
                                                                        std::string conflict_id,
                                                                        std::string choice);

// {"conflict_id", "path"} of each record, in order, each copied or null: how a refusal names the
// open conflicts that keep a session from moving to the cloud.
json::Array conflict_summaries(const std::vector<json::Value>& records);

}  // namespace conflicts
