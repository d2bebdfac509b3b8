// The standby pass (the start the service makes on its own, which opens a standby connection
// for a busy session that waits for a folder), the standby task with its time limit, and the
// operations that retry, close, prune and promote standby connections.

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "chan/channel_log.h"
#include "device_mux/session_feed.h"
#include "devices/devices.h"
#include "json/members.h"
#include "local_exec/channel/run_inner.h"
#include "local_exec/desktop_starts.h"
#include "local_exec/exec/executor.h"
#include "local_exec/local_exec.h"
#include "local_exec/policy/roots.h"
#include "local_exec/session/exec_session.h"
#include "local_exec/session/exec_session_port.h"
#include "local_exec/session/liveness.h"
#include "logging/log.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "zorvick/errors.h"

namespace standby {

namespace asio = boost::asio;

// Keeps a busy session connected while it still lacks a folder. maybe_standby tries an ordinary
// start and, when that is refused for want of a folder, has open_standby insert a connection into
// standbys_ and spawn standby_task, which runs the channel until it ends, is cancelled or reaches
// its limit. retry_lookup and start_standby_for_project attempt the real start again later, and
// prune_standby cancels connections the latest listing no longer supports. The stop count is
// carried through the waits so that a sign-out halts the pass.
channel::ChannelConfig standby_hello(const std::string& session_id, const std::string& device_id,
                                     const std::optional<std::string>& machine_id,
                                     const local_exec::LocalExecOptions& options) {
  channel::ChannelConfig c;
  c.session_id = session_id;
  c.device_id = device_id;
  if (machine_id) c.supported_protocols = {std::string(channel::kProtocolV1), std::string(channel::kProtocolV2)};
  c.os = "linux";
  c.shell = options.shell;
  c.helper_version = options.helper_version;
  c.machine_id = machine_id;
  c.standby = "needs_folder";
  return c;
}

namespace {

// Ends the standby once it has run for its limit, unless the loop ended first.
asio::awaitable<void> expiry(std::shared_ptr<rt::Clock> clock, std::chrono::milliseconds limit, rt::CancelToken loop_done,
                             rt::CancelToken stop, std::shared_ptr<std::atomic<bool>> expired) {
  auto sleeping = rt::sleep_or_cancel(loop_done, *clock, limit);
  // The loop ended first: the timer leaves without touching the flag or the stop token.
  if (co_await std::move(sleeping) != rt::SleepOutcome::Elapsed) co_return;
  // Set before the cancel, so that standby_task finds the flag when the cancelled loop returns.
  expired->store(true);
  stop.cancel();
}

}  // namespace

asio::awaitable<void> standby_task(channel::ChannelConfig config, channel::ChannelOptions options,
                                   std::shared_ptr<channel::ChannelSession> session,
                                   std::shared_ptr<channel::ExecRemote> remote, rt::CancelToken stop,
                                   std::string session_id, std::string project_id, std::chrono::milliseconds limit,
                                   std::weak_ptr<local_exec::LocalExec> service) {
  // Clock and log folder are taken out first, because options is moved into run_inner below.
  auto clock = options.clock ? options.clock : rt::system_clock();
  const auto log_dir = options.log_dir;
  rt::CancelToken loop_done;
  auto expired = std::make_shared<std::atomic<bool>>(false);
  rt::spawn(expiry(clock, limit, loop_done, stop, expired));
  auto running = channel::run_inner(std::move(config), std::move(options), session, std::move(remote), stop);
  std::string reason = co_await std::move(running);
  // Wakes the timer, which would otherwise sleep on for the rest of the limit.
  loop_done.cancel();
  // A loop stopped by the timer ends through the ordinary stop token, so its own reason does not
  // mention the limit; the flag does.
  if (expired->load()) reason = "standby_expired";
  channel::log_event(log_dir, session_id, "standby", "end reason=" + reason);
  if (auto svc = service.lock()) {
    // The session pointer names this task's own connection, as a later one may stand under the
    // same id by now.
    svc->standbys().remove_if(session_id, session.get());
    svc->standbys().note_end(project_id, reason);
  }
}

}  // namespace standby

namespace local_exec {

namespace asio = boost::asio;

namespace {

std::string text_at(const std::optional<json::Value>& details, std::string_view key) {
  // Without details the result is empty, which maybe_standby treats as no project and no lookup
  // failure.
  return details ? json::string_or(*details, key) : std::string();
}

// The shared pointer parameter keeps the service alive until the start is done.
asio::awaitable<void> run_start_task(std::shared_ptr<LocalExec> self, std::string session_id, desktop::StartJob job) {
  auto running = self->run_start(std::move(session_id), std::move(job));
  co_await std::move(running);
}

}  // namespace

std::uint64_t LocalExec::folders_gen() const { return devices_ ? devices_->folders_gen() : 0; }

// Returns the outcome of the start itself. Opening a standby does not turn the refusal into a
// success: the caller still gets LOCAL_EXEC_NEED_FOLDER.
asio::awaitable<std::expected<SessionStatus, LocalExecError>> LocalExec::maybe_standby(
    std::string session_id, std::optional<std::uint64_t> epoch) {
  const std::uint64_t began = epoch.value_or(stops());
  // Runs off the coroutine's thread; capturing session_id by reference holds because this frame
  // waits for the result.
  auto checking = rt::spawn_blocking([&] { return is_disconnected(session_id); });
  if (co_await std::move(checking)) {
    co_return std::unexpected(LocalExecError::make("LOCAL_EXEC_DISCONNECTED", "disconnected by user"));
  }
  auto looking = session_info(session_id);
  auto looked = co_await std::move(looking);
  // Remembered for the second try below: a refusal based on a fresh answer would just be repeated.
  const bool cached = looked && looked->second;
  std::expected<SessionInfo, LocalExecError> outcome =
      looked ? std::expected<SessionInfo, LocalExecError>(looked->first) : std::unexpected(looked.error());
  auto starting = begin_session(std::move(outcome), session_id, true, began);
  std::expected<SessionStatus, LocalExecError> result = co_await std::move(starting);
  if (cached && !result && result.error().code == "CONFLICT") {
    // The refusal may rest on an old answer: ask the server once more.
    forget_session_info(session_id);
    auto fetching = info::fetch_session(*this, session_id);
    auto fresh = co_await std::move(fetching);
    // Uses the same count as the first try, so a stop during either of them is noticed.
    auto again = begin_session(std::move(fresh), session_id, true, began);
    result = co_await std::move(again);
  }
  if (result) {
    // A session that starts is not dead, so an earlier mark is cleared.
    auto reviving = revive(session_id);
    co_await std::move(reviving);
    co_return result;
  }
  // Some refusals mean the session is gone for good; the mark makes resume_skip pass over it.
  if (auto why = liveness::dead_reason(result.error())) {
    auto marking = mark_dead(session_id, std::string(*why));
    co_await std::move(marking);
  }

  const LocalExecError& refusal = result.error();
  if (!options_.standby || refusal.code != "LOCAL_EXEC_NEED_FOLDER") co_return result;
  const std::string project_id = text_at(refusal.details, "project_id");
  const bool lookup_failed = text_at(refusal.details, "reason") == "lookup_failed";
  if (standbys_.live(session_id)) {
    // A live standby is kept and not opened twice; it just takes on the current folder generation.
    standbys_.touch_gen(session_id, folders_gen());
    co_return result;
  }
  // Standby connections are found again by project when a folder is chosen, so one without a
  // project could not be promoted.
  if (project_id.empty()) co_return result;
  if (standbys_.suppressed(project_id)) co_return result;

  // The state from the last listing is preferred; session_info is asked just when the listing had
  // none.
  std::optional<std::string> state = listed_states_.get(session_id);
  if (!state) {
    auto asking = session_info(session_id);
    auto asked = co_await std::move(asking);
    if (asked) state = asked->first.state;
  }
  // An unknown state counts as not busy, so no connection is held open on a guess.
  if (!state || !standby::is_busy(*state)) co_return result;

  auto opening = open_standby(session_id, project_id, began);
  // A value here is the error. It is logged, and the caller still gets the original refusal.
  if (auto failed = co_await std::move(opening)) {
    logging::info("local_exec", "standby channel not started", {{"session_id", session_id}, {"code", failed->code}});
    co_return result;
  }
  // The folder is missing because the lookup failed, not because none was chosen, so trying again
  // may find it without the user.
  if (lookup_failed) retry_lookup(session_id);
  co_return result;
}

// Gives no value on success, which includes finding a connection already live, and otherwise the
// error.
asio::awaitable<std::optional<LocalExecError>> LocalExec::open_standby(std::string session_id, std::string project_id,
                                                                       std::optional<std::uint64_t> epoch) {
  const std::uint64_t began = epoch.value_or(stops());
  if (!devices_) co_return LocalExecError::make("NOT_CONFIGURED", "no device registry");
  auto registering = devices_->ensure_registered(zorvick_);
  auto device = co_await std::move(registering);
  if (!device) co_return LocalExecError::from(device.error());
  // With no folder chosen yet, the home folder is the single root of the executor.
  auto roots = Roots::create({options_.home});
  if (options_.home.empty() || !roots) co_return LocalExecError::make("FOLDER_UNREADABLE", "home missing");

  // The environment is left empty, where start_session passes that of the process.
  auto executor = Executor::create(std::move(*roots), options_.shell, {}, options_.executor);
  auto exec_session =
      ExecSession::create(session_id, executor, std::nullopt, options_.detach_grace, options_.channel.clock);
  auto session = std::make_shared<ExecSessionPort>(std::move(exec_session));
  std::optional<std::string> machine_id;
  {
    std::lock_guard lock(machine_id_->m);
    // Copied under the lock, so that the hello is built without holding it.
    machine_id = machine_id_->id;
  }
  channel::ChannelConfig hello = standby::standby_hello(session_id, *device, machine_id, options_);
  rt::CancelToken stop;
  // Another pass may have opened one meanwhile: that one is kept. (Should two passes still both
  // insert, the later replaces the earlier and cancels its token: one stays.)
  if (standbys_.live(session_id)) co_return std::nullopt;
  standbys_.insert(session_id, Standbys::Conn{project_id, session, stop, folders_gen()});
  // stop_all_with raises its count before it closes the standby connections: one inserted
  // before that is closed by it, one inserted after finds the new count here.
  if (stops() != began) {
    // Taken out again and cancelled before the task is spawned or an event sent, so the desktop
    // never hears of this connection.
    if (auto conn = standbys_.remove(session_id)) conn->cancel.cancel();
    co_return LocalExecError::from(zorvick::ZvError::not_signed_in());
  }
  // Sent once the connection is sure to stay; without retry information the event carries no
  // attempt keys.
  send_event(SessionEvent{SessionEvent::State{session_id, ChannelState::Offline, "needs_folder", std::nullopt}});
  channel::log_event(options_.channel.log_dir, session_id, "standby", "start reason=needs_folder");
  // The task holds the service weakly and ends after spare_wait at the latest, unless the loop
  // ends or is cancelled before that.
  rt::spawn(standby::standby_task(std::move(hello), channel_options(), std::move(session), remote_, std::move(stop),
                                  session_id, std::move(project_id), options_.spare_wait, weak_from_this()));
  co_return std::nullopt;
}

// Makes up to three further passes while the standby lives. A pass that finds it live returns
// before the point where this is called, so retries do not start more retries.
void LocalExec::retry_lookup(const std::string& session_id) {
  auto task = [](std::weak_ptr<LocalExec> weak, std::string id, std::shared_ptr<rt::Clock> clock,
                 rt::CancelToken alive) -> asio::awaitable<void> {
    static constexpr std::array<std::int64_t, 3> kWaits{2'000, 5'000, 10'000};
    for (const std::int64_t base : kWaits) {
      double scale = 1.0;
      if (auto s = weak.lock()) scale = s->options().channel.backoff_scale;
      // With a scale of 0.01 the waits of 2000, 5000 and 10000 ms become 20, 50 and 100 ms. Each
      // wait begins after the previous pass has finished.
      const auto delay = std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(base) * scale));
      auto sleeping = rt::sleep_or_cancel(alive, *clock, delay);
      if (co_await std::move(sleeping) == rt::SleepOutcome::Cancelled) co_return;
      auto self = weak.lock();
      // Locked again after the sleep, as no strong pointer is held during it. A standby that was
      // closed or promoted meanwhile needs no retry.
      if (!self || !self->standbys().live(id)) co_return;
      auto starting = self->maybe_standby(id);
      // A successful start ends the retries; a refusal goes on to the next wait.
      if (co_await std::move(starting)) co_return;
    }
  };
  rt::spawn(task(weak_from_this(), session_id, options_.channel.clock, alive_));
}

// Called when a project gets its folder: starts its waiting sessions and gives the number of
// starts spawned. The session in except is passed over.
std::size_t LocalExec::start_standby_for_project(const std::string& project_id,
                                                 const std::optional<std::string>& except) {
  std::size_t spawned = 0;
  for (const auto& id : standbys_.keys_for_project(project_id)) {
    if (except && id == *except) continue;
    const desktop::StartJob job = desktop::ExecJob{false};
    // A failed claim leaves the session out of the count and spawns nothing, which prevents a
    // second start beside one that holds the claim.
    if (!starts_.claim(id, job)) continue;
    channel::log_event(options_.channel.log_dir, id, "standby", "folder_chosen start");
    rt::spawn(run_start_task(shared_from_this(), id, job));
    ++spawned;
  }
  return spawned;
}

// A standby stays just if its session is listed, busy, named in keep and has the "exec" role. A
// busy session missing from keep is closed like one that is no longer listed.
void LocalExec::prune_standby(const std::vector<discovery::ExecSessionRef>& listed,
                              const std::vector<std::string>& keep) {
  for (const auto& id : standbys_.keys()) {
    auto it = std::ranges::find_if(listed, [&](const auto& s) { return s.session_id == id; });
    bool stays = it != listed.end() && standby::is_busy(it->state) && std::ranges::find(keep, id) != keep.end();
    // Roles are read after the other tests, when the iterator is known to point at a listed
    // session.
    if (stays) {
      const auto roles = desktop::roles_of(it->roles);
      stays = std::ranges::find(roles, "exec") != roles.end();
    }
    if (stays) continue;
    channel::log_event(options_.channel.log_dir, id, "standby", "close reason=not_busy");
    // Cancelling the token makes run_inner return in standby_task, which then logs the end and its
    // reason.
    if (auto conn = standbys_.remove(id)) conn->cancel.cancel();
  }
}

void LocalExec::note_listed_states(const std::vector<discovery::ExecSessionRef>& listed) {
  std::vector<std::pair<std::string, std::string>> states;
  states.reserve(listed.size());
  for (const auto& s : listed) states.emplace_back(s.session_id, s.state);
  // The whole listing is handed over at once; maybe_standby reads these states before it turns to
  // the server's answer.
  listed_states_.replace(std::move(states));
}

}  // namespace local_exec
