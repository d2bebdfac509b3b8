// The device multiplexer's settings, and the helper instance id that its hellos (and the exec
// channel's) carry.
#pragma once

#include <chrono>
#include <string>

namespace device_mux {

struct MuxOptions {
  std::string helper_version;  // the host sets "0.1.0+0150"
  std::string instance_id;     // the helper instance id
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds hello_timeout{10'000};  // sending the hello, and again waiting for the welcome
  std::chrono::milliseconds recheck_default{600'000};
  std::chrono::milliseconds channels_retry{30'000};
  std::chrono::milliseconds fallback_wait{600'000};
  double backoff_scale = 1.0;

  // The defaults: empty version, the helper instance id, 15 s, 10 s, 600 s, 30 s, 600 s, 1.0.
  static MuxOptions defaults();
};

// "hi_" and a random version-4 UUID as 32 lower-case hex digits; made once per process.
const std::string& helper_instance_id();

}  // namespace device_mux
