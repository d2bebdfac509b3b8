// Choosing a session's working folder here: a standalone session's chat folder; for a project
// session the folder the user chose, the project's stored folder, the grant's folder or a
// synced copy, else the need-folder refusal with the reason that says why.

#include "local_exec/folders/workdir_resolve.h"

#include <algorithm>

#include "devices/devices.h"
#include "harness/workdirs.h"
#include "local_exec/local_exec.h"
#include "logging/log.h"
#include "rt/runtime.h"

namespace local_exec {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The error_code overload makes a path that cannot be examined count as no directory instead of
// throwing out of the coroutines that call this.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The reasons are ranked: a failed lookup outranks a missing folder, because an incomplete search
// cannot settle whether a usable copy exists. With both flags set the answer is "lookup_failed";
// with neither it is "no_record".
LocalExecError need_folder_refusal(const std::string& project_id, const ProjectFolderLookup& found) {
  const char* reason = found.lookup_failed ? "lookup_failed" : found.folder_missing ? "folder_missing" : "no_record";
  json::Object details;
  details.push_back("project_id", project_id);
  details.push_back("reason", reason);
  return LocalExecError{"LOCAL_EXEC_NEED_FOLDER", "choose a local folder", json::Value(std::move(details))};
}

}  // namespace

asio::awaitable<std::expected<fs::path, LocalExecError>> LocalExec::resolve_workdir(std::string session_id,
                                                                                     SessionInfo info,
                                                                                     std::optional<fs::path> chosen) {
  using Result = std::expected<fs::path, LocalExecError>;
  // A standalone session ignores `chosen` and gets its own chat folder, made on demand. A session
  // id that chat_dir turns down ends here, before anything is created on disk.
  if (info.standalone) {
    auto dir = workdirs::chat_dir(chats_dir_, session_id);
    if (!dir) co_return Result(std::unexpect, LocalExecError::make("INVALID_ARGUMENT", "bad session id"));
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) co_return Result(std::unexpect, LocalExecError::make("LOCAL_IO", "cannot create chat dir"));
    // canonical() needs an existing path, so it has to follow create_directories.
    fs::path canon = fs::canonical(*dir, ec);
    if (ec) co_return Result(std::unexpect, LocalExecError::make("FOLDER_UNREADABLE", "folder missing"));
    co_return canon;
  }
  const std::string project_id = info.project_id.value_or("");
  // A chosen folder that is relative or not a directory ends the request with an error; it does
  // not fall back to the stored folder, so the user is not silently moved elsewhere. Only a
  // failure of canonical() after that test falls through to the lookup below.
  if (chosen) {
    if (!chosen->is_absolute() || !is_dir(*chosen)) {
      co_return Result(std::unexpect, LocalExecError::make("FOLDER_UNREADABLE", "folder missing"));
    }
    std::error_code ec;
    fs::path canon = fs::canonical(*chosen, ec);
    if (!ec) co_return canon;
  }
  std::optional<std::string> grant_folder;
  // The store is read on the pool, not on the coroutine's thread. The lambda may capture by
  // reference because the coroutine frame outlives the co_await.
  auto reading = rt::spawn_blocking([&] { return grant(session_id); });
  if (auto g = co_await std::move(reading)) grant_folder = g->workdir;
  auto looking = project_folder(std::move(grant_folder), project_id);
  ProjectFolderLookup found = co_await std::move(looking);
  if (found.folder) co_return std::move(*found.folder);
  co_return Result(std::unexpect, need_folder_refusal(project_id, found));
}

// Local knowledge comes first: the stored folder, or the grant's folder when no stored one is
// returned. A stored folder that fails the directory test is not replaced by the grant's; the
// search goes on to the devices service.
asio::awaitable<ProjectFolderLookup> LocalExec::project_folder(std::optional<std::string> grant_folder,
                                                               std::string project_id) {
  ProjectFolderLookup out;
  auto reading = rt::spawn_blocking([&] { return project_workdir(project_id); });
  std::optional<fs::path> first = co_await std::move(reading);
  if (!first && grant_folder) first = fs::path(*grant_folder);
  if (auto picked = pick_workdir(first, std::nullopt, std::nullopt)) {
    out.folder = std::move(*picked);
    co_return out;
  }
  std::vector<fs::path> candidates;
  if (devices_) {
    auto own = devices_->known_folders_for_project(zorvick_, project_id);
    auto mine = co_await std::move(own);
    if (!mine) {
      out.lookup_failed = true;
    } else if (*mine) {
      candidates.push_back((*mine)->path);
    }
    // The second query is made only when the first gave no existing directory. Its results are
    // appended, so the first query's folder keeps its precedence.
    if (std::ranges::none_of(candidates, is_dir)) {
      auto listing = devices_->folder_for_project(zorvick_, project_id);
      auto all = co_await std::move(listing);
      if (!all) {
        out.lookup_failed = true;
      } else {
        candidates.insert(candidates.end(), all->begin(), all->end());
      }
    }
  } else {
    // Without a devices service nothing could be asked, which is reported as a failed lookup and
    // not as a project without a record.
    out.lookup_failed = true;
  }
  for (const auto& c : candidates) {
    if (auto picked = pick_workdir(c, std::nullopt, std::nullopt)) {
      out.folder = std::move(*picked);
      break;
    }
  }
  auto recording = rt::spawn_blocking([&] { return has_project_workdir_record(project_id); });
  const bool recorded = co_await std::move(recording);
  // True when any source named a folder, even one that is gone: a stored record whose directory
  // was deleted gives "folder_missing". The flag is also set when a folder was found, but
  // resolve_workdir looks at the folder first.
  out.folder_missing = recorded || grant_folder.has_value() || !candidates.empty();
  co_return out;
}

}  // namespace local_exec

namespace dispatch_cwd {

// The hint has no influence on the result; only its length is logged, not the path. A replica that
// is no longer a directory gives the fallback, which is returned without any check.
std::filesystem::path choose(const std::string& session_id, std::optional<std::filesystem::path> replica,
                             const std::optional<std::string>& hint, std::filesystem::path fallback) {
  if (hint && logging::enabled(logging::Level::Debug, "local_exec")) {
    logging::debug("local_exec", "dispatch cwd_hint ignored: cwd comes from the local replica of project_id",
                   {{"session_id", session_id}, {"hint_len", static_cast<long long>(hint->size())}});
  }
  if (replica) {
    if (auto picked = local_exec::pick_workdir(replica, std::nullopt, std::nullopt)) return *picked;
  }
  return fallback;
}

}  // namespace dispatch_cwd
