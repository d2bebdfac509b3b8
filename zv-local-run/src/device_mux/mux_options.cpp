// Default options of the device multiplexer and the per-process helper instance id.

#include "device_mux/mux_options.h"

#include "rt/random_id.h"

namespace device_mux {

const std::string& helper_instance_id() {
  static const std::string id = "hi_" + random_id::uuid_hex();
  return id;
}

MuxOptions MuxOptions::defaults() {
  MuxOptions o;
  o.instance_id = helper_instance_id();
  return o;
}

}  // namespace device_mux
