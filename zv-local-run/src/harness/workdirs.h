// Where a session's agent works on this computer: a project session in its project's synced
// folder (or a folder under the projects root), a standalone chat in a folder of its own under
// the chats root. Chat folders nobody touched for long are swept at start-up.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace zorvick {
class Zorvick;
}
namespace devices {
class Devices;
}

namespace workdirs {

struct Resolved {
  std::filesystem::path dir;
  std::optional<std::string> permission_mode;
  friend bool operator==(const Resolved&, const Resolved&) = default;
};

class Workdirs {
 public:
  virtual ~Workdirs() = default;
  // The folder and permission mode of the session, or an English error text.
  virtual boost::asio::awaitable<std::expected<Resolved, std::string>> resolve(std::string session_id) = 0;
};

class SyncWorkdirs : public Workdirs, public std::enable_shared_from_this<SyncWorkdirs> {
 public:
  SyncWorkdirs(std::filesystem::path projects_root, std::filesystem::path chats_root,
               std::shared_ptr<zorvick::Zorvick> server, std::shared_ptr<devices::Devices> devices);

  boost::asio::awaitable<std::expected<Resolved, std::string>> resolve(std::string session_id) override;

 private:
  std::filesystem::path projects_root_;
  std::filesystem::path chats_root_;
  std::shared_ptr<zorvick::Zorvick> server_;
  std::shared_ptr<devices::Devices> devices_;
};

// The ASCII letters, digits, "_" and "-" of the text, in order.
std::string keep_alnum(std::string_view text);
// chats_root/<keep_alnum(id)>; none when nothing of the id is left.
std::optional<std::filesystem::path> chat_dir(const std::filesystem::path& chats_root, std::string_view session_id);
// "standalone" true, or no "project_id" text with more than white space.
bool is_standalone(const json::Value& session);
// "local_permission_mode" when "ask", "auto" or "full"; else "permission_mode" of a session
// controlled from here ("control_side" "local").
std::optional<std::string> permission_mode(const json::Value& session);

using WallTime = std::chrono::system_clock::time_point;

// The newest modification time at or below the path; links are not followed.
std::optional<WallTime> newest_mtime(const std::filesystem::path& path);
// Removes the folders of the root (not links) whose newest time is older than max_age, except
// those named for a kept session; returns how many were removed.
std::size_t sweep_chat_dirs(const std::filesystem::path& root, std::chrono::seconds max_age, WallTime now,
                            const std::vector<std::string>& kept);

}  // namespace workdirs
