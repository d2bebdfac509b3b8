// The "local_exec." arms: each reads its params record, runs its own checks, calls the local
// exec service (and the inventory and server where it must) in a fixed order and shapes the reply.

#include "methods/local_exec_methods.h"

#include <algorithm>

#include "devices/devices.h"
#include "exec_err.h"
#include "json/object_builder.h"
#include "inventory/rpc.h"
#include "local_exec/claude_md.h"
#include "local_exec/display_path.h"
#include "local_exec/exec_views.h"
#include "local_exec/folders/grants.h"
#include "local_exec/session/liveness.h"
#include "local_exec/local_exec.h"
#include "local_exec/policy/policy_live.h"
#include "local_exec/preview/preview_restarter.h"
#include "logging/log.h"
#include "m3/m3.h"
#include "methods/exec_inventory.h"
#include "methods/methods.h"
#include "params/exec_params.h"
#include "params/service_params.h"
#include "policy/policy_patch.h"
#include "rt/runtime.h"
#include "store/store.h"
#include "unicode/text.h"
#include "zorvick/client.h"
#include "zorvick/errors.h"
#include "zorvick/request_path.h"

namespace dispatch_exec {

// Runs the local execution calls against the shared LocalExec service, the server client and the
// inventory helpers. The entry at the end checks the name, reads the params into one typed slot,
// checks that the service exists and then runs the matching arm. prepare, start and authorize
// fetch the session before they settle a folder or start anything; policy_set writes to the server
// first and applies its answer here. Disk and store work mostly goes to the blocking pool, with
// the coroutine suspended meanwhile. The scope parser reads an omitted scope as project and gives
// nullopt for an unknown word.
std::optional<local_exec::Scope> parse_scope(const std::optional<std::string>& scope) {
  if (!scope || *scope == "project") return local_exec::Scope::Project;
  if (*scope == "machine") return local_exec::Scope::Machine;
  return std::nullopt;
}

}  // namespace dispatch_exec

namespace tandrel::methods {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using local_exec::LocalExec;
using local_exec::Scope;

// A path's native bytes need not be valid UTF-8, so they pass through a lossy conversion before
// reaching a reply or a grant record.
std::string text(const fs::path& p) { return unicode::utf8_lossy(p.native()); }

RpcError not_absolute() { return RpcError("INVALID_ARGUMENT", "path must be absolute"); }

// Resumes granted and listed sessions; the number started.
asio::awaitable<std::uint64_t> resume_all(std::shared_ptr<LocalExec> le) {
  // The shared_ptr is taken by value and sits in this coroutine's frame, which keeps the service
  // alive until the resume ends, even when the work is spawned and nobody waits for it.
  auto resuming = le->resume_all();
  co_return co_await std::move(resuming);
}

// Describes what a start would meet: where the session executes, its folder, the roots and the
// policy. It starts no session. A missing folder is part of the answer here, not an error.
asio::awaitable<MethodResult> prepare(const HelperState& s, std::string session_id) {
  auto le = s.local_exec;
  // exec_enabled is an optional, so this asks the server when the policy is unknown, not when it
  // is known to be off. A failed fetch is logged and handed to retry_policy, and the view is still
  // built.
  if (!le->exec_enabled()) {
    auto fetching = exec_inventory::fetch_policy(s);
    auto fetched = co_await std::move(fetching);
    if (!fetched) {
      logging::info("inventory", "读机器策略失败：" + fetched.error().message);
      exec_inventory::retry_policy(s);
    }
  }
  auto looking = info::fetch_session(*le, session_id);
  auto info = co_await std::move(looking);
  if (!info) co_return std::unexpected(exec_err(std::move(info.error())));
  auto finding_device = devices::current_device(le->devices(), s.zorvick);
  std::optional<std::string> device = co_await std::move(finding_device);

  const fs::path home = le->options().home;
  local_exec::PrepareView v;
  v.session_id = session_id;
  v.project_id = info->project_id;
  v.device_id = device;
  // True when the session runs on a local device and that device is this one. Without the test on
  // device, two absent ids could compare equal and claim the session for this computer.
  v.exec_here = info->tool_execution_site == std::optional<std::string>("local_device") && device &&
                info->executing_device_id == device;
  // Just the presence of the text is reported; the text itself stays out of the view.
  v.sends_claude_md = claude_md::read_user_claude_md(home, 65'536).has_value();
  // The session's folder is not resolved yet, so home stands in for it when the machine roots are
  // worked out.
  v.machine_roots = le->display(grants::scope_roots(Scope::Machine, home, home));

  auto resolving = le->resolve_workdir(session_id, *info, std::nullopt);
  auto folder = co_await std::move(resolving);
  if (folder) {
    // An unknown policy counts as off here. granted therefore follows the machine's switch, and
    // the scope is filled in just when that switch is on.
    const bool on = le->exec_enabled().value_or(false);
    v.roots = le->display(grants::scope_roots(Scope::Project, *folder, home));
    v.granted = on;
    if (on) v.granted_scope = Scope::Machine;
    v.standalone = info->standalone;
  } else if (folder.error().code == "LOCAL_EXEC_NEED_FOLDER") {
    // The reason is copied when the error's details hold it as a string; otherwise the view says
    // that a folder is needed and gives no reason. Other folder errors fail the call below.
    v.needs_folder = true;
    if (const auto& d = folder.error().details) {
      if (const json::Value* r = d->find("reason"); r && r->is_string()) v.needs_folder_reason = r->as_string();
    }
  } else {
    co_return std::unexpected(exec_err(std::move(folder.error())));
  }
  // Asked again at the end, so a policy fetched above counts as known, while false tells the
  // caller that granted came from a default.
  v.policy_known = le->exec_enabled().has_value();
  co_return v.serialize();
}

asio::awaitable<MethodResult> start(const HelperState& s, std::string session_id) {
  auto le = s.local_exec;
  // A start the user asks for lifts an earlier disconnect, so the mark is cleared before anything
  // else. The cached need-folder answer is dropped too, so that an old one does not decide this
  // start.
  auto reconnecting = le->set_disconnected(session_id, false);
  co_await std::move(reconnecting);
  auto touching = le->touch_active(session_id);
  co_await std::move(touching);
  le->need_folder_cache().forget_session(session_id);
  // The stored mark is read back after the awaits above. If it is set at this point, the session
  // is left alone.
  auto checking = rt::spawn_blocking([&] { return le->is_disconnected(session_id); });
  if (co_await std::move(checking)) {
    co_return std::unexpected(RpcError("LOCAL_EXEC_DISCONNECTED", "disconnected by user"));
  }
  auto looking = info::fetch_session(*le, session_id);
  auto lookup = co_await std::move(looking);
  // The lookup goes in whole, failed or not, so its errors come out of begin_session and share the
  // handling below.
  auto beginning = le->begin_session(std::move(lookup), session_id, false);
  auto started = co_await std::move(beginning);
  if (!started) {
    // Just the errors that dead_reason recognises mark the session dead; others are returned and
    // leave the mark as it is.
    if (auto reason = liveness::dead_reason(started.error())) {
      auto marking = le->mark_dead(session_id, std::string(*reason));
      co_await std::move(marking);
    }
    co_return std::unexpected(exec_err(std::move(started.error())));
  }
  // Reached after a successful start, so a failed one does not revive the session.
  auto reviving = le->revive(session_id);
  co_await std::move(reviving);
  co_return started->serialize();
}

asio::awaitable<MethodResult> reconnect(const HelperState& s) {
  auto le = s.local_exec;
  // Running sessions are kicked and the cached folder answers cleared before the resume, which
  // then starts afresh. kicked and started are counted separately and may differ, for instance
  // when a granted session was not running.
  const std::size_t kicked = le->kick_all("user");
  le->need_folder_cache().clear();
  auto resuming = resume_all(le);
  const std::uint64_t started = co_await std::move(resuming);
  co_return json::ObjectBuilder(2).add("kicked", json::Value::u64(kicked)).add("started", json::Value::u64(started)).take();
}

// Records a project's folder here, then tells the server about it. The params are taken by value,
// so the pool task can refer to them while this coroutine is suspended.
asio::awaitable<MethodResult> set_workdir(const HelperState& s, SetWorkdirParams p) {
  if (!p.path.is_absolute()) co_return std::unexpected(not_absolute());
  auto le = s.local_exec;
  // The folder's checks and its record are disk work: on the pool, the record synced there.
  auto storing = rt::spawn_blocking([&] { return le->set_project_workdir(p.project_id, p.path); });
  auto stored = co_await std::move(storing);
  if (!stored) co_return std::unexpected(RpcError(stored.error().code, stored.error().message));
  const auto& [folder, path_hash] = *stored;
  // Standby begins as soon as the folder is stored. If the identity or server steps below fail,
  // the call returns an error but the folder stays recorded.
  le->start_standby_for_project(p.project_id);
  auto asking = exec_inventory::identity(s);
  auto id = co_await std::move(asking);
  if (!id) co_return std::unexpected(std::move(id.error()));

  json::Value replica_id;
  json::Object body;
  body.push_back("project_id", p.project_id);
  body.push_back("machine_id", id->machine_id);
  body.push_back("mode", "local_only");
  // The server is sent the hash of the path; the path itself is not in the body.
  body.push_back("path_hash", path_hash);
  auto z = s.zorvick;
  auto posting = z->request(zorvick::Method::Post, "/v1/projects/" + zorvick::path_segment(p.project_id) + "/replicas",
                            json::Value(std::move(body)));
  auto answer = co_await std::move(posting);
  if (answer) {
    // Without a string replica_id in the answer nothing is remembered, and the reply carries null.
    if (const json::Value* r = answer->find("replica_id"); r && r->is_string()) {
      // r points into answer, so this task has to finish before answer goes out of scope.
      auto remembering = rt::spawn_blocking([&] { exec_inventory::remember_replica(s, id->machine_id, p.project_id, r->as_string()); });
      co_await std::move(remembering);
      replica_id = *r;
    }
  } else {
    const auto& e = answer.error();
    // A refusal with 409 or 501 is accepted as having no replica, and the call succeeds with a
    // null replica_id. Another refusal, such as 403, or a failure of another kind is returned as
    // an error.
    const bool no_replica = e.kind() == zorvick::ZvError::Kind::Refused && (e.status() == 409 || e.status() == 501);
    if (!no_replica) co_return std::unexpected(inventory::rpc(e));
  }
  co_return json::ObjectBuilder(3)
      .add("project_id", p.project_id)
      .add("path", remote::display_path(text(folder), exec_inventory::home(s)))
      .add("replica_id", std::move(replica_id))
      .take();
}

asio::awaitable<MethodResult> authorize(const HelperState& s, AuthorizeParams p) {
  const auto scope = dispatch_exec::parse_scope(p.scope);
  if (!scope) co_return std::unexpected(RpcError("INVALID_ARGUMENT", "scope must be project or machine"));
  // Checked before the session is fetched, so a relative path changes nothing.
  if (p.path && !fs::path(*p.path).is_absolute()) co_return std::unexpected(not_absolute());
  auto le = s.local_exec;
  le->need_folder_cache().forget_session(p.session_id);
  auto looking = info::fetch_session(*le, p.session_id);
  auto info = co_await std::move(looking);
  if (!info) co_return std::unexpected(exec_err(std::move(info.error())));
  // A path is stored as the project's folder, so it applies to sessions that have a project. This
  // must come before resolve_workdir, which settles the folder that the grant is made for.
  if (p.path && info->project_id) {
    auto storing = rt::spawn_blocking([&] { return le->set_project_workdir(*info->project_id, *p.path); });
    auto stored = co_await std::move(storing);
    if (!stored) co_return std::unexpected(exec_err(std::move(stored.error())));
    le->start_standby_for_project(*info->project_id, p.session_id);
  }
  auto reconnecting = le->set_disconnected(p.session_id, false);
  co_await std::move(reconnecting);
  auto resolving = le->resolve_workdir(p.session_id, *info, std::nullopt);
  auto folder = co_await std::move(resolving);
  if (!folder) co_return std::unexpected(exec_err(std::move(folder.error())));

  local_exec::Grant g;
  g.session_id = p.session_id;
  g.project_id = info->project_id;
  g.scope = *scope;
  // The roots depend on both the scope and the resolved folder, so they are computed after the
  // folder is known and kept in the grant as text.
  for (const auto& r : grants::scope_roots(*scope, *folder, le->options().home)) g.roots.push_back(text(r));
  g.granted_at = store::now_ms();
  // A standalone session's grant is stored without a workdir.
  if (!info->standalone) g.workdir = text(*folder);
  g.last_active_at = store::now_ms();
  // The grant is stored before the session starts, and a failed write stops the call there. If the
  // start fails afterwards, nothing here takes the grant back.
  auto granting = le->store()->run([&](store::Store& st) { return st.put(grants::key_grant(p.session_id), g).has_value(); });
  if (!co_await std::move(granting)) co_return std::unexpected(RpcError("LOCAL_IO", "cannot store grant"));
  auto starting = le->start_session(*folder, *info, p.session_id, *scope);
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(exec_err(std::move(started.error())));
  co_return started->serialize();
}

asio::awaitable<MethodResult> policy_set(const HelperState& s, const json::Value& params) {
  // These are the fields that are copied to the server. A new policy field must be added here as
  // well, or it is left out of the request even when validate_patch accepts it.
  static constexpr std::string_view kKeys[] = {"exec_enabled",     "exec_scope",      "exec_roots",
                                               "sensitive_paths_mode", "permission_cap", "secret_allowlist_mode",
                                               "secret_allowlist", "env_overrides",   "dispatch_enabled"};
  auto change = policy::validate_patch(params);
  if (!change) co_return std::unexpected(std::move(change.error()));
  auto asking = exec_inventory::identity(s);
  auto id = co_await std::move(asking);
  if (!id) co_return std::unexpected(std::move(id.error()));
  json::Object body;
  body.push_back("workspace_id", id->workspace_id);
  body.push_back("machine_id", id->machine_id);
  for (std::string_view k : kKeys) {
    // A null counts as not given and is left out. With exec_enabled true and exec_scope null, just
    // exec_enabled is sent beside the two ids.
    const json::Value* v = change->find(k);
    if (v && !v->is_null()) body.push_back(std::string(k), *v);
  }
  auto z = s.zorvick;
  auto patching = z->request(zorvick::Method::Patch, inventory::policy_path(*id), json::Value(std::move(body)));
  auto answer = co_await std::move(patching);
  if (!answer) co_return std::unexpected(inventory::rpc(answer.error()));
  // What takes effect here comes from the server's answer, not from the requested change, so a
  // value that the server adjusted is applied as adjusted.
  json::Object view = exec_inventory::apply_policy(s, *answer, id->machine_id);
  auto le = s.local_exec;
  const json::Value* on = view.find("exec_enabled");
  // Just a boolean true counts as on. A missing or differently typed value takes the other branch
  // and stops the exec channels.
  if (on && on->is_bool() && on->as_bool()) {
    if (auto policy = local_exec::ExecPolicy::from_value(json::Value(view))) policy_live::apply_policy_change(*le, *policy);
    // The service is passed as a parameter, not captured: parameters are kept in the coroutine's
    // frame, while captures would die with the temporary lambda. The reply does not wait for the
    // resume.
    rt::spawn([](std::shared_ptr<LocalExec> le) -> asio::awaitable<void> {
      auto resuming = resume_all(le);
      co_await std::move(resuming);
    }(le));
  } else {
    policy_live::stop_exec_channels(*le, "exec_disabled");
  }
  co_return json::Value(std::move(view));
}

// Refuses in two ways. Bad arguments and a missing sign-in are RPC errors, while a session that
// cannot be served is a normal reply with status Failed, a failure kind and a message to show.
asio::awaitable<MethodResult> preview_restart(const HelperState& s, PreviewRestartParams p) {
  using local_exec::PreviewRestartFailure;
  using local_exec::PreviewRestartResult;
  using local_exec::PreviewRestartStatus;
  if (p.session_id.empty()) co_return std::unexpected(RpcError("INVALID_ARGUMENT", "session_id is required"));
  // The range is checked before the cast to 16 bits; without it, 66560 would wrap round to 1024
  // and pass as a valid port.
  if (p.port < 1024 || p.port > 65535) {
    co_return std::unexpected(RpcError("INVALID_ARGUMENT", "port must be between 1024 and 65535"));
  }
  const auto port = static_cast<std::uint16_t>(p.port);
  auto refused = [port](PreviewRestartFailure f, std::string message) {
    PreviewRestartResult r;
    r.port = port;
    r.status = PreviewRestartStatus::Failed;
    r.failure = f;
    r.message = std::move(message);
    return r.serialize();
  };
  auto le = s.local_exec;
  // An unknown policy is let through here, unlike in prepare, where it counts as off. Just a known
  // false refuses.
  if (!le->exec_enabled().value_or(true)) {
    co_return refused(PreviewRestartFailure::UnsupportedSession, "Running commands is turned off on this computer");
  }
  auto checking = rt::spawn_blocking([&] { return le->is_disconnected(p.session_id); });
  if (co_await std::move(checking)) {
    co_return refused(PreviewRestartFailure::UnsupportedSession, "This session was disconnected from this computer");
  }
  auto z = s.zorvick;
  auto asking = z->quovanta_token();
  auto token = co_await std::move(asking);
  // Both the access token and the user id must be non-empty; the user id goes on to the restart.
  if (!token || token->access_token.empty() || token->user_id.empty()) {
    co_return std::unexpected(RpcError("SIGNED_OUT", "not signed in"));
  }
  const auto wait = preview_restart::clamp_wait(p.wait_seconds);
  // The local shared_ptr keeps the restarter alive across the await below. Null is answered as a
  // failed restart, not as an RPC error.
  std::shared_ptr<local_exec::PreviewRestarter> restarter = le->preview_restarter();
  if (!restarter) co_return refused(PreviewRestartFailure::SpawnFailed, "The helper is shutting down");
  auto restarting = restarter->restart(p.session_id, token->user_id, port, wait, le->policy_guard(p.session_id));
  PreviewRestartResult r = co_await std::move(restarting);
  logging::info("local_exec", "preview restart",
                {{"session_id", p.session_id},
                 {"port", std::to_string(port)},
                 {"status", std::string(local_exec::diagnostic_name(r.status))},
                 {"failure", r.failure ? std::string(local_exec::diagnostic_name(*r.failure)) : std::string("-")}});
  co_return r.serialize();
}

}  // namespace

// The order of the checks settles which error a caller sees: an unknown name first, then bad
// params, then a service that was not built. A filled slot later picks the arm.
asio::awaitable<MethodResult> local_exec_call(const HelperState& s, std::string_view method, const json::Value& params) {
  const bool session_method = method == "local_exec.prepare" || method == "local_exec.start" || method == "local_exec.revoke";
  constexpr std::string_view kKnown[] = {"local_exec.cancel",     "local_exec.status",     "local_exec.reconnect",
                                         "local_exec.set_workdir", "local_exec.add_dir",    "local_exec.remove_dir",
                                         "local_exec.list_dirs",   "local_exec.authorize",  "local_exec.confirm_answer",
                                         "local_exec.policy",      "local_exec.policy_set", "local_exec.preview_restart"};
  // A name in this list must also have an arm below. The last arm is reached by elimination and
  // dereferences preview, which would be empty for a name that nobody handles.
  if (!session_method && std::find(std::begin(kKnown), std::end(kKnown), method) == std::end(kKnown)) {
    co_return std::unexpected(unknown_method(method));
  }
  // Handled ahead of the rest because it depends on m3 and not on the local exec service, so it
  // works without the latter.
  if (method == "local_exec.confirm_answer") {
    auto p = parse_params<ConfirmAnswerParams>(params);
    if (!p) co_return std::unexpected(std::move(p.error()));
    if (!s.m3) co_return std::unexpected(not_built(method));
    auto answered = s.m3->confirms().answer(p->id, p->allow);
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    co_return json::Object{};
  }
  // Params are read before the service is needed, so a bad request is refused the same way
  // whatever this build has.
  std::optional<SessionIdParams> sid;
  std::optional<LocalExecCancelParams> cancel;
  std::optional<SetWorkdirParams> workdir;
  std::optional<AddDirParams> add;
  std::optional<RemoveDirParams> remove;
  std::optional<ListDirsParams> list;
  std::optional<AuthorizeParams> auth;
  std::optional<PreviewRestartParams> preview;
  // Moves a parsed record into its slot, or hands back the parse error and leaves the slot empty.
  // The generic parameters let one lambda serve the different record types.
  auto take = [](auto& slot, auto read) -> std::optional<RpcError> {
    if (!read) return std::move(read.error());
    slot = std::move(*read);
    return std::nullopt;
  };
  std::optional<RpcError> bad;
  // status, reconnect and policy take nothing from params and leave the slots empty. So does
  // policy_set, which validates the raw value itself.
  if (session_method) bad = take(sid, parse_params<SessionIdParams>(params));
  else if (method == "local_exec.cancel") bad = take(cancel, parse_params<LocalExecCancelParams>(params));
  else if (method == "local_exec.set_workdir") bad = take(workdir, parse_params<SetWorkdirParams>(params));
  else if (method == "local_exec.add_dir") bad = take(add, parse_params<AddDirParams>(params));
  else if (method == "local_exec.remove_dir") bad = take(remove, parse_params<RemoveDirParams>(params));
  else if (method == "local_exec.list_dirs") bad = take(list, parse_params<ListDirsParams>(params));
  else if (method == "local_exec.authorize") bad = take(auth, parse_params<AuthorizeParams>(params));
  else if (method == "local_exec.preview_restart") bad = take(preview, parse_params<PreviewRestartParams>(params));
  if (bad) co_return std::unexpected(std::move(*bad));
  if (!s.local_exec) co_return std::unexpected(not_built(method));

  if (sid) {
    if (method == "local_exec.prepare") {
      auto call = prepare(s, sid->session_id);
      co_return co_await std::move(call);
    }
    if (method == "local_exec.start") {
      auto call = start(s, sid->session_id);
      co_return co_await std::move(call);
    }
    // sid is filled for three methods, and prepare and start have returned above, so this is
    // revoke.
    auto revoking = s.local_exec->revoke(sid->session_id);
    auto revoked = co_await std::move(revoking);
    if (!revoked) co_return std::unexpected(exec_err(std::move(revoked.error())));
    co_return json::Object{};
  }
  if (cancel) {
    // stop is called directly, without an await, and gives both counts at once: requests cancelled
    // and background processes killed.
    auto [cancelled, killed] = s.local_exec->stop(cancel->session_id, cancel->request_id, cancel->kill_background);
    co_return json::ObjectBuilder(2)
        .add("cancelled", json::Value::u64(cancelled))
        .add("background_killed", json::Value::u64(killed))
        .take();
  }
  if (method == "local_exec.status") {
    co_return json::ObjectBuilder(1).add("sessions", json::list_of(s.local_exec->status())).take();
  }
  if (method == "local_exec.reconnect") {
    auto call = reconnect(s);
    co_return co_await std::move(call);
  }
  if (workdir) {
    auto call = set_workdir(s, std::move(*workdir));
    co_return co_await std::move(call);
  }
  if (add) {
    // The absolute check is made here because change_project_dir is called with the path as
    // parsed.
    if (!add->path.is_absolute()) co_return std::unexpected(not_absolute());
    auto call = exec_inventory::change_project_dir(s, add->project_id, add->path, add->note);
    co_return co_await std::move(call);
  }
  if (remove) {
    auto call = exec_inventory::remove_project_dir(s, std::move(remove->project_id), std::move(remove->source_id));
    co_return co_await std::move(call);
  }
  if (list) {
    // The list is a store read and each folder a disk check: on the pool.
    auto listing = rt::spawn_blocking([&] { return exec_inventory::list_dirs(s, list->project_id); });
    co_return co_await std::move(listing);
  }
  if (auth) {
    auto call = authorize(s, std::move(*auth));
    co_return co_await std::move(call);
  }
  if (method == "local_exec.policy") {
    auto fetching = exec_inventory::fetch_policy(s);
    auto view = co_await std::move(fetching);
    if (!view) co_return std::unexpected(std::move(view.error()));
    co_return json::Value(std::move(*view));
  }
  if (method == "local_exec.policy_set") {
    auto call = policy_set(s, params);
    co_return co_await std::move(call);
  }
  // preview_restart is the one name left, and its slot was filled above, so the dereference holds.
  auto call = preview_restart(s, std::move(*preview));
  co_return co_await std::move(call);
}

}  // namespace tandrel::methods
