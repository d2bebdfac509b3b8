// Per synced folder and per cloud session: how many of the session's changes this computer has
// not pulled yet, how many are arriving now, when they last landed and why the last handoff sync
// failed. Kept in memory for the desktop's live status; one book per process.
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

#include "rt/clock.h"
#include "sync/folder_status.h"

namespace sync_live {

class SessionBook {
 public:
  explicit SessionBook(std::shared_ptr<rt::Clock> clock = rt::system_clock());

  // Each resets its count for every session of the folder, then sets the sessions named.
  void set_behind(std::string_view folder, const std::vector<std::pair<std::string, std::uint64_t>>& counts);
  void set_incoming(std::string_view folder, const std::map<std::string, std::uint64_t>& counts);
  // The folder's channel dropped: nothing is arriving any more.
  void connection_dropped(std::string_view folder);
  // A change of the session landed here.
  void applied(std::string_view folder, std::string_view session_id);
  // A one-shot sync pulled everything: sessions that were behind or failed are synced now.
  void folder_synced(std::string_view folder);
  // The end of a session's handoff file sync, with its failure when it failed.
  void session_result(std::string_view folder, std::string_view session_id, std::optional<std::string> failure);
  void remove_folder(std::string_view folder);
  // One view per session, in session-id byte order; empty for an unknown folder.
  std::vector<SessionSyncView> view(std::string_view folder) const;

 private:
  struct Rec {
    std::optional<std::string> reason;
    std::optional<std::string> last_synced_at;
    std::uint64_t incoming = 0;
    std::uint64_t behind = 0;
  };
  using Sessions = std::map<std::string, Rec, std::less<>>;

  Rec& rec(std::string_view folder, std::string_view session_id);
  std::string now() const;

  std::shared_ptr<rt::Clock> clock_;
  mutable std::mutex m_;
  std::map<std::string, Sessions, std::less<>> folders_;
};

// Only ids of cloud sessions are kept: at least "ses_".
bool is_session_id(std::string_view id);

}  // namespace sync_live
