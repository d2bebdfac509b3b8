// Writer of the device change notice.

#include "devices/device_change.h"

namespace devices {

// Writes a device change as JSON: to_word gives "switched" for anything but Revoked, and an id
// that is not set becomes null rather than a dropped key.
std::string_view DeviceChange::to_word(Reason reason) {
  return reason == Reason::Revoked ? "revoked" : "switched";
}

json::Value DeviceChange::serialize() const {
  json::Object o;
  o.reserve(3);
  o.push_back("device_id", device_id ? json::Value(*device_id) : json::Value());
  o.push_back("previous_device_id",
              previous_device_id ? json::Value(*previous_device_id) : json::Value());
  o.push_back("reason", std::string(to_word(reason)));
  return o;
}

}  // namespace devices
