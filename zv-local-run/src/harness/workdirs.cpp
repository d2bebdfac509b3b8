// Resolving session folders and sweeping stale chat folders.

#include "harness/workdirs.h"

#include <sys/stat.h>

#include "devices/devices.h"
#include "unicode/text.h"
#include "zorvick/client.h"
#include "zorvick/request_path.h"

namespace workdirs {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Chooses the folder a session's agent works in and clears out chat folders that have gone stale.
// resolve reads the session from the server, uses is_standalone to pick between the chats root and
// the project's folder, and adds the permission mode. The sweep works on a root passed to it and
// shares keep_alnum with chat_dir, so kept session ids are matched against folder names by the
// same rule that made them.
SyncWorkdirs::SyncWorkdirs(fs::path projects_root, fs::path chats_root, std::shared_ptr<zorvick::Zorvick> server,
                           std::shared_ptr<devices::Devices> devices)
    : projects_root_(std::move(projects_root)),
      chats_root_(std::move(chats_root)),
      server_(std::move(server)),
      devices_(std::move(devices)) {}

asio::awaitable<std::expected<Resolved, std::string>> SyncWorkdirs::resolve(std::string session_id) {
  // Holds a reference across the co_awaits, so the object outlives the suspended coroutine; it
  // must therefore be owned by a shared_ptr.
  auto self = shared_from_this();
  auto asking = server_->request(zorvick::Method::Get, "/v1/sessions/" + zorvick::path_segment(session_id));
  auto session = co_await std::move(asking);
  if (!session) co_return std::unexpected("Failed to read the session: " + session.error().message());
  Resolved r;
  if (is_standalone(*session)) {
    auto dir = chat_dir(chats_root_, session_id);
    if (!dir) co_return std::unexpected(std::string("The session ID is invalid"));
    r.dir = std::move(*dir);
  } else {
    // Dereferenced unchecked because is_standalone returned false, which proves that project_id is
    // present and a string.
    std::string project = session->find("project_id")->as_string();
    auto looking = devices_->known_folders_for_project(server_, project);
    auto folder = co_await std::move(looking);
    if (!folder) co_return std::unexpected("Failed to read the sync folder: " + folder.error().code());
    if (*folder) {
      r.dir = (*folder)->path;
    } else {
      // Without a synced folder the session gets its own folder under the projects root, named by
      // the session id and not by the project.
      auto dir = chat_dir(projects_root_, session_id);
      if (!dir) co_return std::unexpected(std::string("The session ID is invalid"));
      r.dir = std::move(*dir);
    }
  }
  r.permission_mode = permission_mode(*session);
  co_return r;
}

// Dots and slashes are dropped, so the result is a single path component that cannot climb out of
// its root: "../a b" gives "ab".
std::string keep_alnum(std::string_view text) {
  std::string out;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out += c;
    }
  }
  return out;
}

std::optional<fs::path> chat_dir(const fs::path& chats_root, std::string_view session_id) {
  std::string name = keep_alnum(session_id);
  if (name.empty()) return std::nullopt;
  return chats_root / name;
}

bool is_standalone(const json::Value& session) {
  const json::Value* standalone = session.find("standalone");
  if (standalone && standalone->is_bool() && standalone->as_bool()) return true;
  const json::Value* project = session.find("project_id");
  if (!project || !project->is_string()) return true;
  return unicode::trim(project->as_string()).empty();
}

// An unknown word counts as absent, so a local_permission_mode of "other" falls through to the
// control_side check instead of ending the search.
std::optional<std::string> permission_mode(const json::Value& session) {
  auto word = [&](std::string_view key) -> std::optional<std::string> {
    const json::Value* v = session.find(key);
    if (!v || !v->is_string()) return std::nullopt;
    const std::string& s = v->as_string();
    if (s == "ask" || s == "auto" || s == "full") return s;
    return std::nullopt;
  };
  if (auto local = word("local_permission_mode")) return local;
  const json::Value* side = session.find("control_side");
  if (side && side->is_string() && side->as_string() == "local") return word("permission_mode");
  return std::nullopt;
}

std::optional<WallTime> newest_mtime(const fs::path& path) {
  // lstat reads a link itself, so a link counts with its own time and the recursion cannot loop
  // through it.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  std::optional<WallTime> newest = WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (!S_ISDIR(st.st_mode)) return newest;
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  // A folder that cannot be listed still counts with its own time.
  if (ec) return newest;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    auto t = newest_mtime(it->path());
    if (t && (!newest || *t > *newest)) newest = t;
  }
  return newest;
}

std::size_t sweep_chat_dirs(const fs::path& root, std::chrono::seconds max_age, WallTime now,
                            const std::vector<std::string>& kept) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return 0;
  // Keeps the cutoff from falling before the epoch when the clock reads less than max_age.
  if (now.time_since_epoch() < max_age) return 0;
  const WallTime cutoff = now - max_age;
  std::size_t removed = 0;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    std::string name = unicode::utf8_lossy(it->path().filename().string());
    bool keep = false;
    // The ids are filtered like the folder names were, so a kept id "a.b" protects the folder
    // "ab".
    for (const auto& id : kept) keep = keep || keep_alnum(id) == name;
    if (keep) continue;
    // Looks through the whole tree, because editing a file deep inside does not change the top
    // folder's own time.
    auto newest = newest_mtime(it->path());
    // Strictly older: with now at 10,000 s and max_age 3,600 s the cutoff is 6,400 s, so a newest
    // time of 6,400 stays and 6,399 goes. A folder whose time cannot be read stays too.
    if (newest && *newest < cutoff) {
      std::error_code rm_ec;
      fs::remove_all(it->path(), rm_ec);
      // A failed removal is not counted, and the sweep goes on to the next folder.
      if (!rm_ec) ++removed;
    }
  }
  return removed;
}

}  // namespace workdirs
