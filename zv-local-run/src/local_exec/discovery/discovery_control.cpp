// Starting and stopping session-change discovery, and the local exec service as the side that
// discovery hands each listing to: the pass over the service's tables and its paced starts.

#include "chan/channel_log.h"
#include "local_exec/discovery/cursor.h"
#include "local_exec/discovery/discovery_apply.h"
#include "local_exec/discovery/strategy.h"
#include "local_exec/discovery/view.h"
#include "local_exec/local_exec.h"
#include "local_exec/session/exec_session.h"
#include "rt/random_id.h"
#include "rt/runtime.h"
#include "store/store.h"

namespace local_exec {

namespace asio = boost::asio;

namespace {

// What a pass needs of the store for one listed session, read on the pool before it runs.
struct StoredSession {
  std::optional<std::int64_t> last_active;
  bool disconnected = false;
};
using StoredSessions = std::map<std::string, StoredSession>;

// Stores the listing's times as the grants' last activity, in one transaction, then reads what
// the pass asks of each listed session.
StoredSessions store_listing(store::Store& s, const std::vector<discovery::ExecSessionRef>& listing) {
  std::vector<std::pair<std::string, std::int64_t>> times;
  for (const auto& l : listing) {
    if (!l.updated_at) continue;
    if (auto ms = discovery::view::rfc3339_ms(*l.updated_at)) times.emplace_back(l.session_id, *ms);
  }
  liveness::touch_grants(s, times, 1);
  StoredSessions out;
  for (const auto& l : listing) {
    if (out.contains(l.session_id)) continue;
    auto g = grants::read_grant(s, l.session_id);
    out.emplace(l.session_id, StoredSession{g ? g->last_active_at : std::nullopt, grants::read_disconnected(s, l.session_id)});
  }
  return out;
}

// The service's tables as one pass sees them; each call takes one lock for one read or write.
// The store's part comes from what was read before the pass: the pass itself never waits.
class ServiceTarget final : public desktop::ApplyTarget {
 public:
  ServiceTarget(LocalExec& le, std::shared_ptr<LocalExec> self, std::map<std::string, Active> active,
                StoredSessions stored)
      : le_(le), self_(std::move(self)), active_(std::move(active)), stored_(std::move(stored)) {}

  desktop::RolesMap listed_roles() override {
    std::lock_guard lock(le_.listed_roles()->m);
    return le_.listed_roles()->roles;
  }
  void replace_listed_roles(desktop::RolesMap roles) override {
    std::lock_guard lock(le_.listed_roles()->m);
    le_.listed_roles()->roles = std::move(roles);
  }
  std::vector<desktop::ActiveChannel> active_channels() override {
    std::vector<desktop::ActiveChannel> out;
    for (const auto& [id, a] : active_) {
      out.push_back({id, a.dispatch, a.session->state().first == ChannelState::Stopped});
    }
    return out;
  }
  std::vector<std::string> standby_keys_current() override {
    return le_.standbys().keys_with_gen(le_.folders_gen());
  }
  void note_listed_states(const std::vector<discovery::ExecSessionRef>& listing) override {
    le_.note_listed_states(listing);
  }
  // The store already holds the time (store_listing).
  void note_listed(const std::string& id, std::optional<std::int64_t> ms) override {
    if (ms) le_.remember_listed(id, *ms);
  }
  std::optional<std::int64_t> listed_at(const std::string& id) override { return le_.listed_at(id); }
  std::optional<std::int64_t> grant_last_active(const std::string& id) override {
    if (auto it = stored_.find(id); it != stored_.end()) return it->second.last_active;
    auto g = le_.grant(id);
    return g ? g->last_active_at : std::nullopt;
  }
  void prune_standby(const std::vector<discovery::ExecSessionRef>& listing,
                     const std::vector<std::string>& keep) override {
    le_.prune_standby(listing, keep);
  }
  void stop_active(const std::string& id, const std::string& reason) override { le_.stop_active(id, false, reason); }
  bool is_disconnected(const std::string& id) override {
    if (auto it = stored_.find(id); it != stored_.end()) return it->second.disconnected;
    return le_.is_disconnected(id);
  }
  bool exec_enabled() override { return le_.exec_enabled().value_or(true); }
  void notify_exec_disabled(const std::string& id) override { le_.notify_exec_disabled(id); }
  desktop::Starts& starts() override { return le_.starts(); }
  std::int64_t now_ms() override { return clock()->now_ms(); }
  std::int64_t idle_limit_ms() override { return static_cast<std::int64_t>(le_.options().stale_after_ms); }
  std::optional<std::filesystem::path> log_dir() override { return le_.log_dir(); }
  void spawn_starts(std::vector<std::pair<std::string, desktop::StartJob>> machine,
                    std::vector<std::pair<std::string, desktop::StartJob>> exec,
                    std::map<std::string, bool> busy) override {
    rt::spawn(run(self_, clock(), std::move(machine), std::move(exec), std::move(busy)));
  }

 private:
  std::shared_ptr<rt::Clock> clock() const {
    return le_.options().channel.clock ? le_.options().channel.clock : rt::system_clock();
  }
  // Coroutines take their state as parameters: the task holds the service for its whole run.
  static asio::awaitable<void> run(std::shared_ptr<LocalExec> le, std::shared_ptr<rt::Clock> clock,
                                   std::vector<std::pair<std::string, desktop::StartJob>> machine,
                                   std::vector<std::pair<std::string, desktop::StartJob>> exec,
                                   std::map<std::string, bool> busy) {
    auto rand01 = le->options().channel.rand01 ? le->options().channel.rand01 : std::function<double()>(random_id::rand01);
    auto starting = desktop::run_paced_starts(
        std::move(machine), std::move(exec), std::move(busy), le->options().resume_parallel, le->options().resume_pace,
        std::move(rand01),
        [le](std::string id, desktop::StartJob job) { return le->run_start(std::move(id), std::move(job)); }, *clock);
    co_await std::move(starting);
  }

  LocalExec& le_;
  std::shared_ptr<LocalExec> self_;
  std::map<std::string, Active> active_;
  StoredSessions stored_;
};

}  // namespace

std::optional<std::string> LocalExec::machine_id() {
  std::lock_guard lock(machine_id_->m);
  return machine_id_->id;
}

asio::awaitable<void> LocalExec::apply_exec_sessions(std::vector<discovery::ExecSessionRef> sessions) {
  auto self = shared_from_this();
  // The store first, then the active table, as the pass sees it at once.
  auto storing = store_->run([&](store::Store& s) { return store_listing(s, sessions); });
  StoredSessions stored = co_await std::move(storing);
  std::map<std::string, Active> active;
  {
    std::lock_guard lock(active_m_);
    active = active_;
  }
  ServiceTarget target(*this, std::move(self), std::move(active), std::move(stored));
  desktop::apply_exec_sessions(target, sessions);
}

std::shared_ptr<discovery::Discovery> LocalExec::start_discovery_with(std::shared_ptr<device_mux::NotifySource> notify,
                                                                      discovery::DiscoveryConfig config) {
  rt::CancelToken token;
  {
    std::lock_guard lock(discovery_m_);
    if (discovery_ && !discovery_->is_cancelled()) return nullptr;
    discovery_ = token;
  }
  // Built and started outside the lock; a stop_discovery() meanwhile has cancelled the token.
  std::weak_ptr<discovery::ExecSide> side = std::static_pointer_cast<discovery::ExecSide>(shared_from_this());
  auto d = discovery::Discovery::create(std::make_shared<discovery::ZvDiscoveryApi>(zorvick_, side),
                                        std::make_shared<discovery::ExecApply>(side), std::move(notify),
                                        std::make_shared<discovery::KvCursor>(store_), config, log_dir());
  rt::spawn(discovery::strategy::on_notify(d, token));
  return d;
}

void LocalExec::stop_discovery() {
  {
    std::lock_guard lock(discovery_m_);
    if (discovery_) discovery_->cancel();
    discovery_.reset();
  }
  std::vector<std::string> machine_level;
  {
    std::lock_guard lock(active_m_);
    for (const auto& [id, a] : active_) {
      if (a.dispatch) machine_level.push_back(id);
    }
  }
  for (const auto& id : machine_level) stop_active(id, false, "signed_out");
  close_all_standby();
  std::lock_guard lock(roles_->m);
  roles_->roles.clear();
}

}  // namespace local_exec
