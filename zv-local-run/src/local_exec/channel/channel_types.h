// What an exec channel announces, its timings, the terms a welcome grants and how one
// connection ended: the plain records shared by the connection, the loop and the starters.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "local_exec/folders/extra_dir.h"
#include "rt/clock.h"

namespace device_mux {
class DeviceMux;
}

namespace channel {

using namespace std::chrono_literals;

inline constexpr std::string_view kProtocolV1 = "zv-exec/1";
inline constexpr std::string_view kProtocolV2 = "zv-exec/2";
inline constexpr std::uint64_t kDefaultMaxFrame = 1'048'576;

// The input of the hello.
struct ChannelConfig {
  std::string session_id;
  std::string device_id;
  std::vector<std::string> supported_protocols;
  std::vector<std::string> roles;
  std::vector<std::string> roots;
  std::string cwd;
  std::string os;
  std::string shell;
  std::string helper_version;
  std::vector<local_exec::ExtraDir> extra_dirs;
  std::optional<std::string> machine_id;
  std::optional<std::string> user_claude_md;
  bool user_claude_md_truncated = false;
  std::optional<std::string> standby;  // why a standby connection stands by
};

// The channel's timings; copied into every channel task.
struct ChannelOptions {
  std::optional<std::filesystem::path> log_dir;
  std::chrono::milliseconds ping_interval = 10s;
  std::chrono::milliseconds idle_timeout = 30s;
  std::chrono::milliseconds send_timeout = 10s;
  std::chrono::milliseconds connect_timeout = 15s;
  std::chrono::milliseconds welcome_timeout = 10s;
  std::chrono::milliseconds not_running_wait = 30s;
  std::chrono::milliseconds outdated_wait = 30s;
  double backoff_scale = 1.0;
  std::shared_ptr<device_mux::DeviceMux> device_mux;
  std::uint32_t not_running_attempts = 4'294'967'295u;
  std::uint32_t outdated_attempts = 4'294'967'295u;
  // Time and jitter behind every timer and pause of the channel; tests replace them.
  std::shared_ptr<rt::Clock> clock = rt::system_clock();
  std::function<double()> rand01;  // random_id::rand01 when empty
};

// What the welcome grants for resuming requests after a reconnect.
struct ResumeTerms {
  std::chrono::milliseconds retain = 600s;
  bool resume_requests = false;
  friend bool operator==(const ResumeTerms&, const ResumeTerms&) = default;
};

struct Negotiated {
  std::string protocol;
  std::uint64_t max_frame_bytes = kDefaultMaxFrame;
  friend bool operator==(const Negotiated&, const Negotiated&) = default;
};

// How one connection ended.
struct ChannelEnd {
  struct Stop {
    std::string reason;
    friend bool operator==(const Stop&, const Stop&) = default;
  };
  struct Retry {
    std::optional<std::uint64_t> retry_after_ms;
    friend bool operator==(const Retry&, const Retry&) = default;
  };
  struct ComputerNotRunning {
    friend bool operator==(const ComputerNotRunning&, const ComputerNotRunning&) = default;
  };
  struct RuntimeOutdated {
    std::optional<std::string> message;
    friend bool operator==(const RuntimeOutdated&, const RuntimeOutdated&) = default;
  };
  struct ServerRestart {
    friend bool operator==(const ServerRestart&, const ServerRestart&) = default;
  };
  struct Disconnected {
    bool welcomed = false;
    friend bool operator==(const Disconnected&, const Disconnected&) = default;
  };
  std::variant<Stop, Retry, ComputerNotRunning, RuntimeOutdated, ServerRestart, Disconnected> v;
  friend bool operator==(const ChannelEnd&, const ChannelEnd&) = default;

  static ChannelEnd stop(std::string r) { return {Stop{std::move(r)}}; }
  static ChannelEnd retry(std::optional<std::uint64_t> ms = std::nullopt) { return {Retry{ms}}; }
  static ChannelEnd disconnected(bool welcomed) { return {Disconnected{welcomed}}; }
};

}  // namespace channel
