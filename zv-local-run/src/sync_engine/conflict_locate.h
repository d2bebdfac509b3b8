// Finding a conflict by its id for the desktop's conflict methods: in this computer's folders,
// else in another computer's, so the desktop can say where it can be resolved.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/devices.h"
#include "sync_engine/conflict_resolution.h"

namespace conflicts {

using LocatedConflict = ConflictRecord;

// The first conflict listed in this computer's folders (server order), with its folder's local
// path; a record with an unusable path is not found. Changes nothing anywhere.
boost::asio::awaitable<std::expected<LocatedConflict, ConflictError>> locate(std::shared_ptr<devices::Devices> devices,
                                                                            std::shared_ptr<zorvick::Zorvick> zv,
                                                                            std::string conflict_id);

// The first object whose "conflict_id" is the text `id`.
std::optional<json::Value> find_json_by_id(const std::vector<json::Value>& list, std::string_view id);

// The first device with the id.
const devices::DeviceRow* find_record(const std::vector<devices::DeviceRow>& list, std::string_view device_id);

}  // namespace conflicts
