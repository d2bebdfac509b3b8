// The standby connections of sessions that wait for a folder: one entry per session with its
// own session object and stop token, and the pauses that keep new ones from opening.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/cancel.h"
#include "rt/clock.h"

namespace channel {
class ChannelSession;
}

namespace local_exec {

class Standbys {
 public:
  struct Conn {
    std::string project_id;
    std::shared_ptr<channel::ChannelSession> session;
    rt::CancelToken cancel;
    std::uint64_t gen = 0;
  };

  explicit Standbys(std::shared_ptr<rt::Clock> clock = rt::system_clock());

  // Replacing an entry cancels the token of the one it replaces.
  void insert(const std::string& session_id, Conn conn);
  // An entry whose session's channel is not stopped.
  bool live(const std::string& session_id) const;
  void touch_gen(const std::string& session_id, std::uint64_t gen);
  // Only while the entry still holds that very session.
  void remove_if(const std::string& session_id, const channel::ChannelSession* session);
  std::optional<Conn> remove(const std::string& session_id);
  std::vector<std::string> keys() const;  // sorted
  std::vector<std::string> keys_for_project(std::string_view project_id) const;
  std::vector<std::string> keys_with_gen(std::uint64_t gen) const;
  // The sessions of every entry, for the callers that look at or wake them.
  std::vector<std::shared_ptr<channel::ChannelSession>> sessions() const;

  // "standby_unsupported" pauses the project for 600 s, "standby_not_echoed" every project.
  void note_end(const std::string& project_id, std::string_view reason);
  bool suppressed(const std::string& project_id);

 private:
  std::shared_ptr<rt::Clock> clock_;
  mutable std::mutex conns_m_;
  std::map<std::string, Conn> conns_;
  mutable std::mutex until_m_;
  std::optional<std::int64_t> paused_until_;
  mutable std::mutex projects_m_;
  std::map<std::string, std::int64_t> paused_projects_;
};

}  // namespace local_exec
