// Building the local exec service, its options and hello record, the active table with its
// stop and kick paths, and the M3 hookup that gives each session its MCP host.

#include "local_exec/local_exec.h"

#include <algorithm>
#include <cstdlib>

#include "chan/channel_log.h"
#include "device_mux/device_mux.h"
#include "local_exec/channel/gate.h"
#include "local_exec/channel/run_inner.h"
#include "local_exec/claude_md.h"
#include "local_exec/mcp/session_guard.h"
#include "local_exec/session/exec_session_port.h"
#include "local_exec/display_path.h"
#include "local_exec/exec/shell.h"
#include "local_exec/folders/extra_dirs.h"
#include "local_exec/folders/grants.h"
#include "local_exec/preview/preview_restarter.h"
#include "local_exec/records/exec_records.h"
#include "local_exec/session/exec_session.h"
#include "local_exec/session/session_policy.h"
#include "logging/log.h"
#include "path_hash/path_hash.h"
#include "platform/private_dir.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "store/store.h"
#include "unicode/text.h"
#include "zorvick/client.h"

namespace local_exec {

namespace asio = boost::asio;

namespace {

// An unset variable and an empty one give the same result, since getenv's null must not reach the
// string constructor.
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string path_text(const std::filesystem::path& p) { return unicode::utf8_lossy(p.native()); }

// The channel's clock, when one is set, also drives the info cache, the need-folder table, the
// grants and the standbys, so their ages are measured on the same time.
std::shared_ptr<rt::Clock> clock_of(const LocalExecOptions& o) {
  return o.channel.clock ? o.channel.clock : rt::system_clock();
}

// Adapts the hash's error type to the plain message text that PathHasher carries.
PathHasher local_hasher() {
  return [](const std::filesystem::path& p) -> std::expected<std::string, std::string> {
    auto h = path_hash::local_path_hash(p);
    if (!h) return std::unexpected(h.error().message());
    return std::move(*h);
  };
}

// Wakes every pausing channel whenever new credentials are stored, for as long as the
// service lives.
asio::awaitable<void> credentials_task(std::shared_ptr<zorvick::Zorvick> zorvick, std::weak_ptr<LocalExec> weak,
                                       rt::CancelToken alive) {
  // The service is held weakly and locked only after a wake-up. The strong pointer ends with each
  // round, so a waiting task does not keep the service alive; the loop ends when `alive` is
  // cancelled or the service is gone.
  for (;;) {
    auto waiting = rt::until_cancelled(alive, zorvick->token_arrived().wait());
    if (!co_await std::move(waiting)) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    self->kick_all("token");
  }
}

}  // namespace

LocalExecOptions LocalExecOptions::defaults() {
  LocalExecOptions o;
  o.home = env_text("HOME");
  o.shell = shell::default_shell();
  o.standby = standby::enabled_by_env();
  return o;
}

// Members are initialised in the order of their declaration, not of this list. chats_dir_,
// options_ and store_ must therefore be declared before the members built from them, and grants_
// takes the member store_ because the parameter has been moved from. The callback given to grants_
// drops a project's need-folder entries through `this`, so it must not be called after this object
// is gone.
LocalExec::LocalExec(std::shared_ptr<zorvick::Zorvick> zorvick, std::shared_ptr<devices::Devices> devices,
                     std::shared_ptr<store::SharedStore> store, std::filesystem::path chats_dir,
                     LocalExecOptions options)
    : chats_dir_(std::move(chats_dir)),
      options_(std::move(options)),
      created_ms_(rt::system_clock()->mono_ms()),
      info_cache_(options_.session_info_ttl, clock_of(options_)),
      zorvick_(std::move(zorvick)),
      devices_(std::move(devices)),
      store_(std::move(store)),
      roles_(std::make_shared<channel::RolesTable>()),
      machine_id_(std::make_shared<channel::MachineIdSlot>()),
      need_folder_(options_.need_folder_ttl, clock_of(options_)),
      grants_(store_, chats_dir_, local_hasher(),
              [this](std::string_view project_id) { need_folder_.forget_project(project_id); }, clock_of(options_)),
      standbys_(clock_of(options_)) {
  // The roles table and the machine id slot are shared with the remote: set_m3 fills the slot
  // later, and the remote sees the new id without being rebuilt.
  auto inner = std::make_shared<channel::ZvExecRemote>(zorvick_, roles_, machine_id_);
  remote_ = std::make_shared<channel::GatedRemote>(std::move(inner), channel::SignGate::process_wide());
  // The logs are the helper's own: written, emptied and read back, so they lie in its private
  // folder, where no command can put a link, a FIFO or a second name of another file at theirs.
  preview_ = PreviewRestarter::create(RestartOptions::create(options_.preview_restart.value_or(
      private_dir::root().value_or(std::filesystem::temp_directory_path()) / "zv-preview-logs")));
}

// Construction has two steps because the credentials task needs a weak pointer, which exists only
// once a shared_ptr owns the object. `zorvick` is copied into the constructor, not moved, since
// the task uses it afterwards. No task starts when spawn_tasks is false or the client is null.
std::shared_ptr<LocalExec> LocalExec::create(std::shared_ptr<zorvick::Zorvick> zorvick,
                                             std::shared_ptr<devices::Devices> devices,
                                             std::shared_ptr<store::SharedStore> store, std::filesystem::path chats_dir,
                                             LocalExecOptions options, bool spawn_tasks) {
  std::shared_ptr<LocalExec> self(
      new LocalExec(zorvick, std::move(devices), std::move(store), std::move(chats_dir), std::move(options)));
  if (spawn_tasks && zorvick) rt::spawn(credentials_task(zorvick, self, self->alive_));
  return self;
}

// Cancelling ends credentials_task, which otherwise would stay waiting for a token until the next
// one arrived.
LocalExec::~LocalExec() { alive_.cancel(); }

void LocalExec::set_events(std::optional<rt::Sender<SessionEvent>> sender) {
  std::lock_guard lock(events_m_);
  events_ = std::move(sender);
}

// Without a sender the event is dropped, not queued for a later one. Sending under the lock means
// set_events cannot swap the sender in the middle of a send.
void LocalExec::send_event(SessionEvent event) {
  std::lock_guard lock(events_m_);
  if (events_) events_->send(std::move(event));
}

std::optional<rt::Sender<SessionEvent>> LocalExec::events() const {
  std::lock_guard lock(events_m_);
  return events_;
}

// The status callback holds the service weakly, so the records do not keep it alive, and it
// reports a default status once the service is gone. It is installed before the records are
// published in records_, so whoever fetches them from here finds it in place. weak_from_this needs
// an object owned by a shared_ptr, as create() makes it.
void LocalExec::set_exec_records(std::shared_ptr<ExecRecords> records) {
  if (records) {
    records->set_status([weak = weak_from_this()]() -> ExecStatus {
      auto self = weak.lock();
      if (!self) return {};
      auto [connected, background] = self->exec_status();
      return ExecStatus{connected, background};
    });
  }
  std::lock_guard lock(records_m_);
  records_ = std::move(records);
}

// The resolver is stored first, for sessions that ask later, and then handed to those already
// running. The sessions are copied out under active_m_ and updated after its release, so no
// executor is called with the table locked; the copied pointers keep each session alive meanwhile.
void LocalExec::set_archive_resolver(std::shared_ptr<const ArchiveResolver> resolver) {
  {
    std::lock_guard lock(archive_m_);
    archive_ = resolver;
  }
  std::vector<std::shared_ptr<ExecSession>> sessions;
  {
    std::lock_guard lock(active_m_);
    for (const auto& [_, a] : active_) {
      if (a.exec) sessions.push_back(a.exec);
    }
  }
  for (const auto& s : sessions) s->executor()->set_archive_resolver(resolver);
}

std::shared_ptr<const ArchiveResolver> LocalExec::archive_resolver() const {
  std::lock_guard lock(archive_m_);
  return archive_;
}

std::optional<std::filesystem::path> LocalExec::project_workdir(const std::string& project_id) const {
  return grants_.project_workdir(project_id);
}

bool LocalExec::has_project_workdir_record(const std::string& project_id) const {
  return grants_.has_project_workdir_record(project_id);
}

std::expected<std::pair<std::filesystem::path, std::string>, LocalExecError> LocalExec::set_project_workdir(
    const std::string& project_id, const std::filesystem::path& path) {
  return grants_.set_project_workdir(project_id, path);
}

bool LocalExec::is_disconnected(const std::string& session_id) const { return grants_.is_disconnected(session_id); }

// `self` keeps the service, and with it the store pointer, alive until the write is done. The
// lambda's references point at by-value parameters in the coroutine frame, which also last through
// the co_await.
boost::asio::awaitable<void> LocalExec::set_disconnected(std::string session_id, bool disconnected) {
  auto self = shared_from_this();
  auto writing = store_->run([&](store::Store& s) { grants::write_disconnected(s, session_id, disconnected); });
  co_await std::move(writing);
}

std::optional<PolicyPatch> LocalExec::policy_migration() const { return grants_.policy_migration(); }
void LocalExec::mark_migrated() const { grants_.mark_migrated(); }
void LocalExec::migration_finished() { grants_.migration_finished(); }
bool LocalExec::migration_pending() const { return grants_.migration_pending(); }

std::shared_ptr<ExecRecords> LocalExec::exec_records() {
  std::lock_guard lock(records_m_);
  return records_;
}

// Only a session with the "exec" or "dispatch" role is recorded; one with other roles, or one
// attached while no records are set, is left without a recorder.
void LocalExec::attach_recorder(ExecSession& session, const std::vector<std::string>& roles) {
  std::lock_guard lock(records_m_);
  if (!records_) return;
  const bool recorded = std::ranges::find(roles, "exec") != roles.end() ||
                        std::ranges::find(roles, "dispatch") != roles.end();
  if (recorded) session.set_recorder(records_->session(session.session_id(), roles));
}

std::vector<std::string> LocalExec::display(const std::vector<std::filesystem::path>& paths) const {
  std::vector<std::string> out;
  out.reserve(paths.size());
  const std::string home = path_text(options_.home);
  for (const auto& p : paths) out.push_back(remote::display_path(path_text(p), home));
  return out;
}

// The optional keeps "not known yet" apart from a definite off.
std::optional<bool> LocalExec::exec_enabled() const {
  std::lock_guard lock(exec_m_);
  return exec_enabled_;
}

void LocalExec::set_exec_enabled(bool on) {
  std::lock_guard lock(exec_m_);
  exec_enabled_ = on;
}

void LocalExec::notify_exec_disabled(const std::string& session_id) {
  send_event(policy_live::exec_disabled_event(session_id));
}

// Returns a copy, so the caller works on the entry without holding active_m_. The session may
// leave the table in the meantime; the copy does not prove that it is still listed.
std::optional<Active> LocalExec::active(const std::string& session_id) const {
  std::lock_guard lock(active_m_);
  auto it = active_.find(session_id);
  if (it == active_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> LocalExec::active_ids() const {
  std::lock_guard lock(active_m_);
  std::vector<std::string> ids;
  for (const auto& [id, _] : active_) ids.push_back(id);
  return ids;
}

// nullopt means that no such session is active. The policy is offered after active() has released
// the table's lock, so the session's handler may use the table itself.
std::optional<PolicyOffer> LocalExec::offer_policy(const std::string& session_id, const ExecPolicy& policy) {
  auto entry = active(session_id);
  if (!entry) return std::nullopt;
  return entry->session->on_policy_changed(policy);
}

bool LocalExec::stop_session(const std::string& session_id, const std::string& reason) {
  return stop_active(session_id, true, reason) != nullptr;
}

// Adds or replaces a session's entry. `epoch` is the value of stops_ that the caller noted
// earlier: if it noted 3 and a stop of all sessions has since made it 4, the entry is refused with
// false and the table stays as it was, so a start already under way cannot outlive the stop.
// Without an epoch the check is skipped.
bool LocalExec::insert_active(const std::string& session_id, Active entry, std::optional<std::uint64_t> epoch) {
  std::optional<rt::CancelToken> replaced;
  {
    std::lock_guard lock(active_m_);
    // stop_all_with raises the count under this lock before it stops the table's sessions.
    if (epoch && *epoch != stops_) return false;
    auto it = active_.find(session_id);
    if (it != active_.end()) {
      // An entry with the same token is the same run being updated and must not be cancelled; only
      // a different run's token is kept for cancelling.
      if (!(it->second.token == entry.token)) replaced = it->second.token;
      it->second = std::move(entry);
    } else {
      active_.emplace(session_id, std::move(entry));
    }
  }
  // Cancelled after the lock is released: anything the cancellation runs at once could need
  // active_m_, and would deadlock if it were still held here.
  if (replaced) replaced->cancel();
  return true;
}

// Installs or removes the hook. The machine id is set before the hook is published, so whoever
// sees the hook also finds its id in the slot. Removal clears the id but leaves running sessions
// and their routes alone.
void LocalExec::set_m3(std::optional<M3Hook> hook) {
  const bool installed = hook.has_value();
  if (installed) need_folder_.clear();
  {
    std::lock_guard lock(machine_id_->m);
    machine_id_->id = hook ? std::optional<std::string>(hook->machine_id) : std::nullopt;
  }
  {
    std::lock_guard lock(m3_m_);
    m3_ = std::move(hook);
  }
  if (!installed) return;
  // Sessions that started before M3 keep their policy and gain the desktop route. A session
  // inserted meanwhile finds the hook itself (start_with looks again after inserting).
  std::vector<std::pair<std::string, std::shared_ptr<SessionPolicy>>> running;
  {
    std::lock_guard lock(active_m_);
    for (const auto& [id, a] : active_) {
      if (a.policy) running.emplace_back(id, a.policy);
    }
  }
  // Done after active_m_ is released, because give_route takes m3_m_ and calls the hook's
  // function; the two locks are not nested here.
  for (const auto& [id, policy] : running) give_route(id, policy);
}

// An installed starter replaces the built-in discovery completely. It is copied and called outside
// m3_m_, so it may call the setters that take that lock.
void LocalExec::start_discovery() {
  std::function<void()> starter;
  {
    std::lock_guard lock(m3_m_);
    starter = discovery_starter_;
  }
  if (starter) {
    starter();
    return;
  }
  start_discovery_with(std::make_shared<device_mux::CurrentDeviceMux>(), discovery::DiscoveryConfig{});
}

void LocalExec::set_discovery_starter(std::function<void()> starter) {
  std::lock_guard lock(m3_m_);
  discovery_starter_ = std::move(starter);
}

void LocalExec::set_mcp_host_factory(McpHostFactory factory) {
  std::lock_guard lock(m3_m_);
  mcp_factory_ = std::move(factory);
}

// Without an executor there is no policy and no hook is set, and callers get null. The first root
// serves as the primary folder, with the home folder standing in when there are no roots.
std::shared_ptr<SessionPolicy> LocalExec::install_policy(channel::ChannelSession& session,
                                                        std::shared_ptr<RootsHolder> executor,
                                                        const std::vector<std::string>& roots,
                                                        const channel::ChannelConfig& config) {
  if (!executor) return nullptr;
  const std::filesystem::path home = options_.home;
  const std::filesystem::path primary = roots.empty() ? home : std::filesystem::path(roots.front());
  // Every policy applied keeps the session's extra directories among its roots.
  auto policy = SessionPolicy::create(executor, home, primary, extra_dirs::paths(config.extra_dirs));
  session.set_policy_hook(policy->hook());
  return policy;
}

// Returns false, with session and config untouched, when no hook is installed. The hook and the
// factory are copied under one lock, so they belong to the same moment, and their functions run
// after it is released.
bool LocalExec::attach_m3(channel::ChannelSession& session, const std::shared_ptr<SessionPolicy>& policy,
                          channel::ChannelConfig& config) {
  std::optional<M3Hook> hook;
  McpHostFactory factory;
  {
    std::lock_guard lock(m3_m_);
    if (!m3_) return false;
    hook = m3_;
    factory = mcp_factory_;
  }
  ResolverPair resolver;
  if (hook->new_resolver) resolver = hook->new_resolver();
  // The MCP host needs both a factory and a resolver; with either absent the session runs without
  // one. The guard exists only for a session that is an ExecSessionPort, so the factory must
  // accept a null guard.
  if (factory && resolver.resolver) {
    std::shared_ptr<McpSessionGuard> guard;
    if (auto* port = dynamic_cast<ExecSessionPort*>(&session)) guard = session_guard(port->session());
    session.set_mcp(factory(session.session_id(), resolver.resolver, std::move(guard)));
  }
  DesktopConfirm confirm;
  if (hook->desktop_confirm) confirm = hook->desktop_confirm(session.session_id());
  // set_policy is moved out of the pair only now, after the resolver itself has been handed to the
  // factory.
  if (policy) policy->attach(std::move(resolver.set_policy), std::move(confirm));
  config.machine_id = hook->machine_id;
  config.supported_protocols = {std::string(channel::kProtocolV1), std::string(channel::kProtocolV2)};
  std::lock_guard lock(roles_->m);
  auto it = roles_->roles.find(session.session_id());
  // A session without an entry in the roles table is given the single role "exec".
  config.roles = it != roles_->roles.end() ? it->second : std::vector<std::string>{"exec"};
  return true;
}

// Gives a policy its desktop route once: a policy that already has one is left alone, so repeated
// calls do not replace it. The empty first argument to attach means that no resolver setter comes
// with the route, unlike in attach_m3.
void LocalExec::give_route(const std::string& session_id, const std::shared_ptr<SessionPolicy>& policy) {
  if (!policy || policy->has_route()) return;
  std::function<DesktopConfirm(const std::string&)> make;
  {
    std::lock_guard lock(m3_m_);
    if (m3_) make = m3_->desktop_confirm;
  }
  if (make) policy->attach({}, make(session_id));
}

// Works on a copy, so a device mux filled in here is not written back to options_, and the next
// call looks up the current one again.
channel::ChannelOptions LocalExec::channel_options() const {
  channel::ChannelOptions o = options_.channel;
  if (!o.device_mux) o.device_mux = device_mux::current();
  return o;
}

channel::ChannelConfig build_hello(const std::string& session_id, const std::string& device_id, Scope scope,
                                   const std::filesystem::path& workdir, const LocalExecOptions& options) {
  channel::ChannelConfig c;
  c.session_id = session_id;
  c.device_id = device_id;
  for (const auto& r : grants::scope_roots(scope, workdir, options.home)) c.roots.push_back(path_text(r));
  c.cwd = path_text(workdir);
  c.os = "linux";
  c.shell = options.shell;
  c.helper_version = options.helper_version;
  if (auto md = claude_md::read_user_claude_md(options.home, claude_md::kHelloLimit)) {
    c.user_claude_md = std::move(md->text);
    c.user_claude_md_truncated = md->truncated;
  }
  return c;
}

// Tries the three in order and returns the first that is an existing directory, in canonical form
// with links resolved. Unset, missing or unreadable candidates are skipped without an error: with
// the first unset, the second deleted and the third present, the third is returned.
std::optional<std::filesystem::path> pick_workdir(const std::optional<std::filesystem::path>& first,
                                                  const std::optional<std::filesystem::path>& second,
                                                  const std::optional<std::filesystem::path>& third) {
  for (const auto* p : {&first, &second, &third}) {
    if (!*p) continue;
    std::error_code ec;
    if (!std::filesystem::is_directory(**p, ec)) continue;
    auto canon = std::filesystem::canonical(**p, ec);
    if (!ec) return canon;
  }
  return std::nullopt;
}

// A session whose "tool_exec_site" is missing or not a string counts as not local.
bool is_local_exec(const json::Value& session) {
  const json::Value* site = session.find("tool_exec_site");
  return site && site->is_string() && site->as_string() == "local_device";
}

std::vector<std::string> strings(const std::vector<std::string>& list) { return list; }

}  // namespace local_exec

namespace standby {

// Standby is on unless the variable switches it off. Surrounding white space is trimmed, then the
// text must match one of the five words exactly: " off " disables it, while "Off" or "no" leaves
// it on. The casts to unsigned char are needed because isspace is undefined for negative values.
bool enabled_by_env() {
  const char* v = std::getenv("ZV_LOCAL_EXEC_STANDBY");
  if (!v) return true;
  std::string_view s(v);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return !(s == "false" || s == "FALSE" || s == "off" || s == "OFF" || s == "0");
}

}  // namespace standby
