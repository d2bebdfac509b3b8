// Defaults and writers of the run's shared records.

#include "sync_engine/run_types.h"

namespace sync_engine {

// Builds run options, the body of a conflict report and the filter hello from the values their
// records hold.
std::string_view display(Direction direction) { return direction == Direction::Push ? "Push" : "Pull"; }

// Fields not passed in keep their defaults, so mux and parked start out null.
SyncOptions SyncOptions::make(std::string device_id, std::string sync_folder_id, Direction direction) {
  SyncOptions o;
  o.device_id = std::move(device_id);
  o.sync_folder_id = std::move(sync_folder_id);
  o.direction = direction;
  return o;
}

json::Value ConflictInfo::report_body(std::string_view sync_folder_id) const {
  json::Object o;
  o.push_back("sync_folder_id", std::string(sync_folder_id));
  o.push_back("path", path);
  o.push_back("copy_path", copy_path);
  o.push_back("copy_side", copy_side);
  o.push_back("is_binary", is_binary);
  // The sides are added last, to the finished value, so their members follow the five above.
  json::Value body(std::move(o));
  sides.extend_body(body);
  return body;
}

filter_rules::FilterHello ChannelTicket::filter_hello() const {
  return filter_rules::FilterHello::make(filter_rules_version, filter_rules_preferred, filter_rules::kSupported);
}

}  // namespace sync_engine
