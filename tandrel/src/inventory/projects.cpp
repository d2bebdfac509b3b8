// Project copies as scan scopes (their replica ids learnt once per machine and project) and
// the projects' extra folders, kept in step between the local exec service and the server.

#include <algorithm>
#include <system_error>

#include "devices/devices.h"
#include "inventory/inventory.h"
#include "inventory/rpc.h"
#include "inventory/select.h"
#include "local_exec/display_path.h"
#include "local_exec/exec_policy.h"
#include "local_exec/fileops/folder_choice.h"
#include "local_exec/folders/extra_dirs.h"
#include "local_exec/folders/grants.h"
#include "rt/runtime.h"
#include "store/store.h"
#include "zorvick/client.h"
#include "zorvick/errors.h"
#include "zorvick/request_path.h"

namespace inventory {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tandrel::RpcError;

namespace {

// Carries the local exec error's code, message and details over unchanged, so a caller of these
// methods sees the same code the exec service gave. Errors of server requests go through rpc()
// instead.
RpcError local(const local_exec::LocalExecError& e) {
  return RpcError(e.code, e.message).with_details(e.details);
}

// Resolves links and dot segments, which needs the path to exist. A missing path, a failed lookup
// and a path that is a plain file all give nullopt, so a value is a folder that was on the disk at
// the time of the check.
std::optional<fs::path> canonical_dir(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec || !fs::is_directory(c, ec)) return std::nullopt;
  return c;
}

// Compares position by position, so both lists must already be in replica id order. Roots are
// compared by their text after normalising: /a/./b equals /a/b, but a link and its target count as
// different.
bool same_paths(const std::vector<zv_discovery::ProjectReplica>& a, const std::vector<zv_discovery::ProjectReplica>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].replica_id != b[i].replica_id || a[i].root.lexically_normal() != b[i].root.lexically_normal()) {
      return false;
    }
  }
  return true;
}

std::string sources_path(const std::string& project_id) {
  return "/v1/projects/" + zorvick::path_segment(project_id) + "/sources";
}

}  // namespace

// Finds the projects through the store's key names, then asks the exec service for each one's
// folder. Projects for which it gives no folder are left out, and without an exec service the
// result is empty.
std::vector<std::pair<std::string, fs::path>> Inventory::workdirs() {
  std::vector<std::pair<std::string, fs::path>> out;
  if (!s_.exec) return out;
  // The key layout belongs to key_workdir, so the prefix is taken from a made-up key instead of
  // being written here again. If that key were w:__probe__, the prefix would be w: and the stored
  // key w:p1 would give project p1. This needs the id to be the last part of the key.
  const std::string probe = exec_policy::key_workdir("__probe__");
  const std::string prefix = probe.substr(0, probe.find("__probe__"));
  std::vector<std::string> keys;
  {
    // The lock covers the listing alone and is released before the exec service is asked for
    // folders. A failed listing leaves keys empty and reads as no projects.
    auto guard = s_.store->lock();
    auto listed = guard->keys_with_prefix(prefix);
    if (listed) keys = std::move(*listed);
  }
  for (const auto& key : keys) {
    std::string project = key.substr(prefix.size());
    if (auto dir = s_.exec->project_workdir(project)) out.emplace_back(std::move(project), std::move(*dir));
  }
  return out;
}

void Inventory::remember_replica(const std::string& machine_id, const std::string& project_id,
                                 const std::string& replica_id) {
  auto guard = s_.store->lock();
  (void)guard->put(projects::key_replica(machine_id, project_id), replica_id);
}

// Rebuilds the list of project roots and returns true only when it differs from the one held,
// which report() takes as the sign to restart a running watch. Without an identity the held list
// stays as it is.
asio::awaitable<bool> Inventory::refresh_projects() {
  auto looking = identity();
  auto id = co_await std::move(looking);
  if (!id) co_return false;
  std::vector<zv_discovery::ProjectReplica> list;
  // The folder records and replica ids are store reads, and the folders disk checks: on the pool.
  auto listing = rt::spawn_blocking([&] { return workdirs(); });
  for (auto& [project, root] : co_await std::move(listing)) {
    // A failed read and an absent id both come back as nullopt, and either one leads to the server
    // being asked.
    auto reading = s_.store->run([&](store::Store& s) -> std::optional<std::string> {
      auto got = s.get<std::string>(projects::key_replica(id->machine_id, project));
      if (got && *got) return **got;
      return std::nullopt;
    });
    std::optional<std::string> replica = co_await std::move(reading);
    if (!replica) {
      auto asking = s_.zorvick->request(zorvick::Method::Get,
                                        "/v1/projects/" + zorvick::path_segment(project) + "/replicas");
      auto answer = co_await std::move(asking);
      // A project whose replica id can't be learnt is left out of this list without failing the
      // others. Nothing is stored for it, so the next call asks again.
      if (!answer) continue;
      const json::Value* replicas = answer->find("replicas");
      if (replicas == nullptr || !replicas->is_array()) continue;
      for (const auto& r : replicas->as_array()) {
        const json::Value* m = r.find("machine_id");
        // Other computers' copies of the project are passed over. The first entry for this machine
        // ends the search, even when it has no usable replica_id.
        if (m == nullptr || !m->is_string() || m->as_string() != id->machine_id) continue;
        if (const json::Value* rid = r.find("replica_id"); rid && rid->is_string()) replica = rid->as_string();
        break;
      }
      if (!replica) continue;
      // Stored under machine and project together, so later calls skip the request, and another
      // machine id doesn't pick up this one's replica.
      auto remembering = rt::spawn_blocking([&] { remember_replica(id->machine_id, project, *replica); });
      co_await std::move(remembering);
    }
    list.push_back({std::move(*replica), std::move(root)});
  }
  // Gives same_paths a fixed order: the same copies found as b, a and then as a, b must not count
  // as a change.
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.replica_id < b.replica_id; });
  // Taken after the last co_await, so no lock is held over a store read or a request. Comparing
  // and replacing happen under the same lock.
  std::unique_lock lock(roots_m_);
  if (same_paths(roots_.projects, list)) co_return false;
  roots_.projects = std::move(list);
  co_return true;
}

// Tries the stored folder, then the latest grant for the project, then the folders known to the
// server side through devices. It uses s_.exec without a check, so the caller must have made sure
// it is set, as change_project_dir does.
asio::awaitable<std::optional<fs::path>> Inventory::project_root(const std::string& project_id) {
  // The stored folder and grants first, each checked on the disk: on the pool. The outer
  // optional is empty when neither decides, the inner one when the grant's folder is gone.
  using Decided = std::optional<std::optional<fs::path>>;
  auto reading = rt::spawn_blocking([&]() -> Decided {
    if (auto dir = s_.exec->project_workdir(project_id)) {
      // A stored folder that is gone from the disk decides nothing, and the search goes on to the
      // grants.
      if (auto c = canonical_dir(*dir)) return Decided(std::in_place, std::move(c));
    }
    files::FolderSources sources;
    sources.load_grant = [exec = s_.exec](const std::string& session) { return exec->grant(session); };
    if (auto best = files::latest_project_grant(s_.exec->granted_sessions(), project_id, sources)) {
      // The outer optional is filled whatever canonical_dir gives. A latest grant whose folder is
      // gone therefore ends the search with no root, and the devices lookup is not tried.
      return Decided(std::in_place, canonical_dir(*best->workdir));
    }
    return std::nullopt;
  });
  if (auto stored = co_await std::move(reading)) co_return std::move(*stored);
  auto finding = s_.devices->known_folders_for_project(s_.zorvick, project_id);
  auto folder = co_await std::move(finding);
  // A failed lookup and a lookup that knows no folder end the same way, with no root.
  if (!folder || !*folder) co_return std::nullopt;
  co_return canonical_dir((*folder)->path);
}

// Adds the folder locally first, then registers it with the server, then writes the server's
// source id into the local record. A failure at a later step undoes the earlier ones, so the order
// of the steps and of their undoing belong together.
asio::awaitable<std::expected<json::Value, RpcError>> Inventory::change_project_dir(std::string project_id,
                                                                                    fs::path path, std::string note) {
  if (!s_.exec) co_return std::unexpected(RpcError("NOT_AVAILABLE", "local exec is not available in this build"));
  auto finding = project_root(project_id);
  auto root = co_await std::move(finding);
  if (!root) {
    co_return std::unexpected(
        local(local_exec::LocalExecError::with(extra_dirs::err("FOLDER_NOT_ALLOWED", "project folder unknown"),
                                               json::Object{{"reason", "project_root_unknown"}})));
  }
  // The record's changes check folders on the disk and write the store: on the blocking pool.
  auto exec = s_.exec;
  auto adding = rt::spawn_blocking([&] { return exec->add_project_extra_dir(project_id, path, note, *root); });
  auto added = co_await std::move(adding);
  if (!added) co_return std::unexpected(local(added.error()));
  const local_exec::ExtraDir dir = added->first;

  // The server gets the path's hash and display name; the body has no field for the path itself.
  json::Object source;
  source.push_back("kind", "local_folder");
  source.push_back("local_path_hash", added->second);
  source.push_back("local_display_name", dir.name);
  source.push_back("note", dir.note);
  json::Object body;
  body.push_back("project_id", project_id);
  body.push_back("source", std::move(source));
  auto registering = s_.zorvick->request(zorvick::Method::Post, sources_path(project_id), json::Value(std::move(body)));
  auto answer = co_await std::move(registering);
  // Takes the local record out again by its path, as no source id has been recorded for it yet.
  // The lambdas hold references into this coroutine's frame, so the returned task must be awaited
  // before the coroutine ends.
  auto forget = [&] { return rt::spawn_blocking([&] { (void)exec->remove_project_extra_dir(project_id, dir.path); }); };
  if (!answer) {
    auto forgetting = forget();
    co_await std::move(forgetting);
    co_return std::unexpected(rpc(answer.error()));
  }
  const json::Value* sid = answer->find("source_id");
  const std::string source_id = sid && sid->is_string() ? sid->as_string() : std::string();
  auto recording = rt::spawn_blocking([&] { return exec->set_extra_source_id(project_id, dir.path, source_id); });
  if (auto recorded = co_await std::move(recording); !recorded) {
    // The server already has the source at this point, so it is deleted there before the local
    // record goes. The result of the delete is ignored, and the caller gets the error that stopped
    // the recording.
    auto deleting = s_.zorvick->request(zorvick::Method::Delete,
                                        sources_path(project_id) + "/" + zorvick::path_segment(source_id));
    (void)co_await std::move(deleting);
    auto forgetting = forget();
    co_await std::move(forgetting);
    co_return std::unexpected(local(recorded.error()));
  }
  json::Object out;
  out.push_back("project_id", project_id);
  out.push_back("source_id", source_id);
  out.push_back("name", dir.name);
  out.push_back("path", remote::display_path(dir.path, ctx().home.string()));
  out.push_back("note", dir.note);
  co_return json::Value(std::move(out));
}

// Removes the local record first and keeps what was removed, so that it can be put back if the
// server refuses.
asio::awaitable<std::expected<json::Value, RpcError>> Inventory::remove_project_dir(std::string project_id,
                                                                                    std::string source_id) {
  if (!s_.exec) co_return std::unexpected(RpcError("NOT_AVAILABLE", "local exec is not available in this build"));
  auto exec = s_.exec;
  auto removing = rt::spawn_blocking([&] { return exec->remove_project_extra_dir(project_id, source_id); });
  auto removed = co_await std::move(removing);
  if (!removed) co_return std::unexpected(local(removed.error()));
  auto deleting = s_.zorvick->request(zorvick::Method::Delete,
                                      sources_path(project_id) + "/" + zorvick::path_segment(source_id));
  auto answer = co_await std::move(deleting);
  // A 404 means the server no longer has this source, which is the state wanted, so it counts as
  // success. Other refusals, and errors that are not refusals, restore the record.
  const bool gone = !answer && answer.error().kind() == zorvick::ZvError::Kind::Refused && answer.error().status() == 404;
  if (!answer && !gone) {
    // The outer result says the call worked, the inner optional whether a record was there. With
    // nothing removed there is nothing to restore.
    if (*removed) {
      auto restoring = rt::spawn_blocking([&] { exec->restore_project_extra_dir(project_id, **removed); });
      co_await std::move(restoring);
    }
    co_return std::unexpected(rpc(answer.error()));
  }
  co_return json::Value(json::Object{{"project_id", project_id}, {"source_id", source_id}});
}

json::Value Inventory::list_dirs(const std::string& project_id) {
  json::Array dirs;
  const std::string home = ctx().home.string();
  // Without an exec service the answer is an empty list, not the NOT_AVAILABLE error that adding
  // and removing give.
  if (s_.exec) {
    for (const auto& d : s_.exec->project_extra_dirs(project_id)) {
      json::Object o;
      o.push_back("source_id", d.source_id);
      o.push_back("name", d.name);
      o.push_back("path", remote::display_path(d.path, home));
      o.push_back("note", d.note);
      dirs.emplace_back(std::move(o));
    }
  }
  return json::Object{{"project_id", project_id}, {"dirs", std::move(dirs)}};
}

}  // namespace inventory
