// The server's answers about sessions, kept for a while so that repeated starts, status
// questions and hellos do not ask again; and the error of a session still being created.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "local_exec/local_exec_error.h"
#include "local_exec/session/session_info.h"
#include "rt/clock.h"

namespace local_exec {

class InfoCache {
 public:
  explicit InfoCache(std::chrono::milliseconds ttl = std::chrono::seconds(900),
                     std::shared_ptr<rt::Clock> clock = rt::system_clock());

  // The entry while it is younger than the time-to-live; an older one is removed.
  std::optional<SessionInfo> get(std::string_view session_id);
  // Replaces any older entry and restarts its age.
  void put(std::string session_id, SessionInfo info);
  bool remove(std::string_view session_id);

 private:
  struct Entry {
    std::int64_t stored_mono_ms = 0;
    SessionInfo info;
  };

  std::mutex m_;
  std::map<std::string, Entry, std::less<>> map_;
  std::chrono::milliseconds ttl_;
  std::shared_ptr<rt::Clock> clock_;
};

}  // namespace local_exec

namespace info {

// "LOCAL_EXEC_PENDING" "session is still being created" {"reason": "session_not_ready"}.
local_exec::LocalExecError pending_error();

}  // namespace info
