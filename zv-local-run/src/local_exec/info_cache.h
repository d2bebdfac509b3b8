// The server's view of a session as the local exec service keeps it, and the cache that keeps
// it for a while so that repeated starts do not ask the server again.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rt/clock.h"

namespace local_exec {

struct SessionInfo {
  std::optional<std::string> project_id;  // present exactly when not standalone
  std::optional<std::string> state;
  std::optional<std::string> tool_exec_site;
  std::optional<std::string> exec_device_id;
  bool standalone = false;
  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

class InfoCache {
 public:
  explicit InfoCache(std::chrono::milliseconds ttl, std::shared_ptr<rt::Clock> clock = rt::system_clock())
      : ttl_(ttl), clock_(std::move(clock)) {}

  // A copy while the entry is younger than the time-to-live; an older one is removed.
  std::optional<SessionInfo> get(const std::string& session_id);
  void put(const std::string& session_id, SessionInfo info);
  bool remove(const std::string& session_id);

 private:
  struct Entry {
    std::int64_t stored_ms;
    SessionInfo info;
  };
  const std::chrono::milliseconds ttl_;
  std::shared_ptr<rt::Clock> clock_;
  std::mutex m_;
  std::map<std::string, Entry> entries_;
};

}  // namespace local_exec
