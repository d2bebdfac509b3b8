// The table of standby connections (sessions that wait for a folder while busy in the cloud),
// the pauses that keep new ones from opening after the server refused them, and the session
// states of the latest discovery listing that decide whether a session is busy.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/cancel.h"

namespace channel {
class ChannelSession;
}

namespace local_exec {

// A standby entry is suppressed for this long after the server refused standby.
inline constexpr std::int64_t kStandbyPauseMs = 600'000;

class Standbys {
 public:
  struct Conn {
    std::string project_id;
    std::shared_ptr<channel::ChannelSession> session;
    rt::CancelToken cancel;
    std::uint64_t gen = 0;
  };

  // An entry whose session's channel is not "stopped".
  bool live(const std::string& session_id) const;
  void touch_gen(const std::string& session_id, std::uint64_t gen);
  // Inserts unless a live entry is there (then false and nothing changes); a replaced stopped
  // entry has its token cancelled.
  bool insert_unless_live(const std::string& session_id, Conn conn);
  // Removes the entry only while it still holds this very session.
  void remove_if(const std::string& session_id, const channel::ChannelSession* session);
  std::optional<Conn> remove(const std::string& session_id);
  std::vector<std::string> keys() const;  // ascending byte order
  std::vector<std::string> keys_for_project(std::string_view project_id) const;
  std::vector<std::string> keys_with_gen(std::uint64_t gen) const;
  std::vector<std::shared_ptr<channel::ChannelSession>> sessions() const;

  // Instants are monotonic milliseconds.
  bool suppressed(const std::string& project_id, std::int64_t now_mono_ms);
  void note_end(const std::string& project_id, std::string_view reason, std::int64_t now_mono_ms);

 private:
  mutable std::mutex conns_m_;
  std::map<std::string, Conn> conns_;
  mutable std::mutex until_m_;
  std::optional<std::int64_t> paused_until_;
  mutable std::mutex projects_m_;
  std::map<std::string, std::int64_t, std::less<>> paused_projects_;
};

// The state of each session in the latest discovery listing.
class ListedStates {
 public:
  void replace(std::vector<std::pair<std::string, std::string>> states);
  std::optional<std::string> get(const std::string& session_id) const;

 private:
  mutable std::mutex m_;
  std::map<std::string, std::string> states_;
};

}  // namespace local_exec

namespace standby {

// The cloud states in which a session may hold a standby connection.
bool is_busy(std::string_view state);

}  // namespace standby
