// The one call with which a looked-up session starts here: its working folder, found through
// the need-folder cache, the scope of its grant, then the session start.

#include "devices/devices.h"
#include "local_exec/local_exec.h"
#include "logging/log.h"
#include "rt/runtime.h"
#include "zorvick/client.h"

namespace local_exec {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Takes a session from its lookup result to a running start. begin_session passes on a failed
// lookup, finds the working folder through workdir_cached, reads the grant for its scope and calls
// start_session. The cache holds only failures, so a folder that was found is resolved anew on
// each call.
asio::awaitable<std::expected<fs::path, LocalExecError>> LocalExec::workdir_cached(std::string session_id,
                                                                                    SessionInfo info,
                                                                                    bool use_cache) {
  using Result = std::expected<fs::path, LocalExecError>;
  // Standalone sessions neither read nor write the cache.
  if (info.standalone) {
    auto resolving = resolve_workdir(session_id, std::move(info), std::nullopt);
    Result resolved = co_await std::move(resolving);
    co_return resolved;
  }
  auto token = zorvick_->quovanta_token();
  std::optional<zorvick::StoredToken> signed_in = co_await std::move(token);
  const std::string user = signed_in ? signed_in->user_id : std::string();
  const std::string project = info.project_id.value_or("");
  // Read before resolving and used for both get and put, so a failure found while the folders
  // change is filed under the older generation.
  const std::uint64_t generation = devices_ ? devices_->folders_gen() : 0;
  if (use_cache) {
    if (auto served = need_folder_.get(user, session_id, project, generation)) {
      logging::debug("local_exec", "need folder (cached)", {{"session_id", session_id}});
      co_return Result(std::unexpect, std::move(*served));
    }
  }
  auto resolving = resolve_workdir(session_id, std::move(info), std::nullopt);
  Result result = co_await std::move(resolving);
  if (!result && need_folder::cacheable(result.error())) {
    need_folder_.put(user, session_id, project, generation, result.error());
  } else {
    // A success or a failure that is not cacheable makes the remembered answer outdated, so it is
    // dropped.
    need_folder_.forget_session(session_id);
  }
  co_return result;
}

asio::awaitable<std::expected<SessionStatus, LocalExecError>> LocalExec::begin_session(
    std::expected<SessionInfo, LocalExecError> lookup, std::string session_id, bool use_cache,
    std::optional<std::uint64_t> epoch) {
  using Result = std::expected<SessionStatus, LocalExecError>;
  // Fixed before the first suspension, so that start_session receives the stop count from before
  // the lookups, even if a sign-out raises it meanwhile.
  const std::uint64_t began = epoch.value_or(stops());
  if (!lookup) co_return Result(std::unexpect, std::move(lookup.error()));
  // The info is copied here because start_session still needs it below.
  auto finding = workdir_cached(session_id, *lookup, use_cache);
  auto folder = co_await std::move(finding);
  if (!folder) co_return Result(std::unexpect, std::move(folder.error()));
  auto reading = rt::spawn_blocking([&] { return grant(session_id); });
  const std::optional<Grant> g = co_await std::move(reading);
  // Without a stored grant the session starts with project scope.
  const Scope scope = g ? g->scope : Scope::Project;
  auto starting = start_session(std::move(*folder), std::move(*lookup), std::move(session_id), scope, began);
  Result started = co_await std::move(starting);
  co_return started;
}

}  // namespace local_exec
