// One discovery pass: the plan of machine-level and exec starts, the resident set, parking and
// closing under snapshots taken once, then the claimed starts handed to a paced background task.

#include "local_exec/discovery/discovery_apply.h"

#include <algorithm>
#include <set>
#include <limits>

#include <fmt/format.h>

#include "chan/channel_log.h"
#include "local_exec/discovery/view.h"
#include "local_exec/session/paced_starts.h"

namespace desktop {

namespace {

bool has(const std::vector<std::string>& list, std::string_view word) { return std::ranges::find(list, word) != list.end(); }

template <class C>
bool contains(const C& c, const std::string& id) {
  return c.find(id) != c.end();
}

const ExecSessionRef* first_listed(const std::vector<ExecSessionRef>& listing, const std::string& id) {
  for (const auto& s : listing) {
    if (s.session_id == id) return &s;
  }
  return nullptr;
}

const ExecSessionRef* last_listed(const std::vector<ExecSessionRef>& listing, const std::string& id) {
  const ExecSessionRef* found = nullptr;
  for (const auto& s : listing) {
    if (s.session_id == id) found = &s;
  }
  return found;
}

// id → roles of every listed session not in a gone state; a later entry wins.
RolesMap wanted_of(const std::vector<ExecSessionRef>& listing) {
  RolesMap wanted;
  for (const auto& s : listing) {
    // A gone entry is skipped rather than erased, so it does not undo an earlier live entry of the
    // same session.
    if (!is_gone_state(s.state)) wanted[s.session_id] = roles_of(s.roles);
  }
  return wanted;
}

// A session missing from the snapshot counts as unchanged: with no earlier roles to compare, a
// running channel is not restarted on that ground.
bool unchanged(const RolesMap& snapshot, const std::string& id, const std::vector<std::string>& roles) {
  auto it = snapshot.find(id);
  return it == snapshot.end() || it->second == roles;
}

// Gone when the first listed entry of the session is in a gone state.
std::string park_reason(const std::vector<ExecSessionRef>& listing, const std::string& id) {
  const ExecSessionRef* first = first_listed(listing, id);
  return first && is_gone_state(first->state) ? "session_gone" : "parked";
}

}  // namespace

bool is_busy_state(std::string_view state) {
  return state == "starting" || state == "running" || state == "waiting" || state == "queued";
}

bool is_gone_state(std::string_view state) { return state == "deleted" || state == "archived"; }

// Pure comparison without side effects. An id in a start list may already have a channel, which
// then means a restart: a live machine channel recorded as ["dispatch"] and now listed as
// ["dispatch","mcp"] lands in machine_starts.
Plan plan(const std::vector<ExecSessionRef>& listing, const RolesMap& snapshot,
          const std::vector<std::string>& live_machine, const RolesMap& present) {
  const RolesMap wanted = wanted_of(listing);
  const std::set<std::string> live(live_machine.begin(), live_machine.end());
  Plan p;
  for (const auto& [id, roles] : wanted) {
    if (!has(roles, "exec")) {
      if (!(contains(live, id) && unchanged(snapshot, id, roles))) p.machine_starts.push_back(id);
    } else {
      auto it = present.find(id);
      // Both comparisons matter. A channel without a snapshot entry is given ["exec"] by the pass,
      // so a listing of ["dispatch","exec"] fails on the present roles even though unchanged()
      // accepts it.
      const bool kept = it != present.end() && it->second == roles && unchanged(snapshot, id, roles);
      if (!kept) p.exec_starts.push_back(id);
    }
  }
  for (const auto& id : live_machine) {
    auto it = wanted.find(id);
    // A session that gained "exec" closes its machine-level channel here and is also considered
    // for exec_starts above, so it can switch from one kind to the other in a single pass.
    if (it == wanted.end() || has(it->second, "exec")) p.machine_closes.push_back(id);
  }
  return p;
}

// The whole listing is searched for a live exec entry before the first entry is consulted, so with
// duplicates "restarting" wins over "session_gone".
std::string close_machine_reason(const std::vector<ExecSessionRef>& listing, const std::string& session_id) {
  for (const auto& s : listing) {
    if (s.session_id == session_id && !is_gone_state(s.state) && has(roles_of(s.roles), "exec")) return "restarting";
  }
  const ExecSessionRef* first = first_listed(listing, session_id);
  if (first && is_gone_state(first->state)) return "session_gone";
  return "parked";
}

namespace resident {

std::vector<std::string> keep_exec(const std::vector<ExecSessionRef>& listing,
                                   const std::function<bool(const std::string&)>& active_recently, std::size_t limit) {
  struct Candidate {
    bool busy;
    bool dispatch;
    std::int64_t updated;
    std::size_t order;
    std::string id;
  };
  std::vector<Candidate> candidates;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < listing.size(); ++i) {
    const auto& s = listing[i];
    if (is_gone_state(s.state) || !has(roles_of(s.roles), "exec") || contains(seen, s.session_id)) continue;
    const bool busy = is_busy_state(s.state);
    // This reads the raw roles while the exec test uses roles_of, which supplies "exec" for a
    // session listing none of the known roles.
    const bool dispatch = has(s.roles, "dispatch");
    if (!busy && !dispatch && !active_recently(s.session_id)) continue;
    // Marked only once an entry has qualified, so a repeated session whose first entry was
    // rejected can still enter through a later one.
    seen.insert(s.session_id);
    std::optional<std::int64_t> updated;
    if (s.updated_at) updated = discovery::view::rfc3339_ms(*s.updated_at);
    // A missing or unreadable time becomes the smallest value, which ranks the session last among
    // those with equal busy and dispatch flags.
    candidates.push_back({busy, dispatch, updated.value_or(std::numeric_limits<std::int64_t>::min()), i, s.session_id});
  }
  // The listing index settles remaining ties; std::ranges::sort is not stable, so without it equal
  // candidates at the limit could be chosen differently from pass to pass.
  std::ranges::sort(candidates, [](const Candidate& a, const Candidate& b) {
    if (a.busy != b.busy) return a.busy;
    if (a.dispatch != b.dispatch) return a.dispatch;
    if (a.updated != b.updated) return a.updated > b.updated;
    return a.order < b.order;
  });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < candidates.size() && i < limit; ++i) out.push_back(candidates[i].id);
  return out;
}

}  // namespace resident

std::vector<std::pair<std::string, StartJob>> claim_starts(Starts& starts,
                                                           std::vector<std::pair<std::string, StartJob>> jobs,
                                                           const std::optional<std::filesystem::path>& log_dir) {
  std::vector<std::pair<std::string, StartJob>> kept;
  for (auto& [id, job] : jobs) {
    // The claim takes the job by const reference, so both halves of the pair are still intact and
    // can be moved into the result afterwards.
    if (starts.claim(id, job)) {
      kept.emplace_back(std::move(id), std::move(job));
    } else {
      channel::log_event(log_dir, id, "discovery", "start_coalesced");
    }
  }
  return kept;
}

// The order of steps carries the logic: read the tables, plan against the old roles, note the new
// times, narrow the starts, stop channels, record the new roles, then cancel before claiming. Only
// claimed starts leave the pass, through spawn_starts.
void apply_exec_sessions(ApplyTarget& t, const std::vector<ExecSessionRef>& listing) {
  // Copied before replace_listed_roles runs, since the plan and the exec-disabled notice both need
  // the roles of the previous listing.
  const RolesMap snapshot = t.listed_roles();
  auto roles_or_exec = [&](const std::string& id) {
    auto it = snapshot.find(id);
    return it != snapshot.end() ? it->second : std::vector<std::string>{"exec"};
  };

  std::vector<std::string> live_machine;
  RolesMap exec_channels;
  for (const ActiveChannel& c : t.active_channels()) {
    // A stopped channel counts as absent, so the plan can start its session anew.
    if (c.stopped) continue;
    if (c.machine_level) {
      live_machine.push_back(c.session_id);
    } else {
      exec_channels[c.session_id] = roles_or_exec(c.session_id);
    }
  }
  RolesMap present = exec_channels;
  // Standby ids join present but not exec_channels: they can satisfy the plan, yet starting one
  // later is not treated as a restart.
  for (const auto& id : t.standby_keys_current()) {
    if (!contains(present, id)) present[id] = roles_or_exec(id);
  }
  const std::set<std::string> live(live_machine.begin(), live_machine.end());

  Plan p = plan(listing, snapshot, live_machine, present);

  t.note_listed_states(listing);
  // The times must be noted before recent() is used below, because it reads them back through
  // listed_at.
  for (const auto& s : listing) {
    std::optional<std::int64_t> ms;
    if (s.updated_at) ms = discovery::view::rfc3339_ms(*s.updated_at);
    t.note_listed(s.session_id, ms);
  }

  std::set<std::string> dispatch_ids;
  for (const auto& s : listing) {
    if (has(s.roles, "dispatch")) dispatch_ids.insert(s.session_id);
  }
  const std::int64_t now = t.now_ms();
  const std::int64_t idle = t.idle_limit_ms();
  // With a grant time, the newer of grant and listing decides; without one, only a known old
  // listing time makes a session stale, so a session with no times counts as recent. For now
  // 100000 and idle 60000, a grant at 30000 alone is stale (70000), but with a listing at 50000 it
  // is recent (50000).
  auto recent = [&](const std::string& id) {
    const auto listed = t.listed_at(id);
    if (auto last_active = t.grant_last_active(id)) {
      const std::int64_t last = listed ? std::max(*last_active, *listed) : *last_active;
      return now - last <= idle;
    }
    return !(listed && now - *listed > idle);
  };

  const std::vector<std::string> resident_list = resident::keep_exec(listing, recent, kResidentLimit);
  const std::set<std::string> resident(resident_list.begin(), resident_list.end());

  std::size_t skipped_stale = 0;
  std::vector<std::string> machine_starts;
  for (const auto& id : p.machine_starts) {
    // A live channel whose roles changed is let through even when idle. The new roles are recorded
    // further down regardless, so if it were skipped, the next pass would see no change and leave
    // it on the old ones.
    if (contains(dispatch_ids, id) || recent(id) || contains(live, id)) {
      machine_starts.push_back(id);
    } else {
      ++skipped_stale;
    }
  }
  std::vector<std::string> exec_starts;
  for (const auto& id : p.exec_starts) {
    if (contains(resident, id)) {
      exec_starts.push_back(id);
    } else {
      // This count also includes recent sessions that merely fell beyond the resident limit.
      ++skipped_stale;
    }
  }

  t.prune_standby(listing, resident_list);

  // Exec sessions outside the resident set: their present channels stop, their starts are dropped.
  std::set<std::string> listed_exec;
  for (const auto& s : listing) {
    // Gone sessions are never resident, so those listed with "exec" are collected here too and get
    // "session_gone" from park_reason.
    if (has(roles_of(s.roles), "exec") && !contains(resident, s.session_id)) listed_exec.insert(s.session_id);
  }
  std::size_t parked_idle = 0;
  for (const auto& [id, _] : present) {
    if (!contains(listed_exec, id)) continue;
    t.stop_active(id, park_reason(listing, id));
    ++parked_idle;
  }

  const std::set<std::string> closes(p.machine_closes.begin(), p.machine_closes.end());
  // Channels expected after the pass: live ones not closing, plus starts not already live, so a
  // restart counts once. With 40 live, 3 closing and 12 starts of which 2 are live, that is 37 +
  // 10 = 47. The threshold only triggers a log line and holds nothing back.
  std::size_t machine_level_high = 0;
  for (const auto& id : live_machine) machine_level_high += contains(closes, id) ? 0 : 1;
  for (const auto& id : machine_starts) machine_level_high += contains(live, id) ? 0 : 1;
  if (machine_level_high > kMachineLevelHigh) {
    channel::log_event(t.log_dir(), "-", "discovery",
                       fmt::format("machine_level_high={} leased={}", machine_level_high, dispatch_ids.size()));
  }
  if (skipped_stale != 0 || parked_idle != 0) {
    channel::log_event(t.log_dir(), "-", "discovery",
                       fmt::format("skipped_stale={} parked_idle={} resident={}", skipped_stale, parked_idle,
                                   resident.size()));
  }

  t.replace_listed_roles(wanted_of(listing));

  for (const auto& id : p.machine_closes) t.stop_active(id, close_machine_reason(listing, id));
  // The old channel stops before the replacement is claimed and spawned, so the new start does not
  // run ahead of the stop.
  for (const auto& id : machine_starts) {
    if (contains(live, id)) t.stop_active(id, "restarting");
  }

  std::vector<std::pair<std::string, StartJob>> machine_jobs;
  for (const auto& id : machine_starts) {
    MachineJob job;
    if (const ExecSessionRef* s = last_listed(listing, id)) {
      job.roles = roles_of(s->roles);
      job.project_id = s->project_id;
      job.cwd_hint = s->cwd_hint;
    }
    // Tells the start that it replaces a channel which was live when the pass began.
    job.restart = contains(live, id);
    machine_jobs.emplace_back(id, std::move(job));
  }
  std::vector<std::pair<std::string, StartJob>> exec_jobs;
  const bool enabled = t.exec_enabled();
  for (const auto& id : exec_starts) {
    if (t.is_disconnected(id)) continue;
    if (enabled) {
      const bool restart = contains(exec_channels, id);
      if (restart) t.stop_active(id, "restarting");
      exec_jobs.emplace_back(id, ExecJob{restart});
    } else if (!contains(snapshot, id)) {
      // Reached only for sessions absent from the previous listing. Their roles have been recorded
      // by now, so the notice does not repeat on each pass while they stay listed.
      t.notify_exec_disabled(id);
    }
  }

  // Cancels must precede the claims. A session moving from machine-level to exec can be in both
  // machine_closes and exec_jobs: claiming afterwards drops the cancel and queues the new job,
  // whereas the reverse order would wipe the job just queued.
  for (const auto& id : listed_exec) t.starts().cancel(id, park_reason(listing, id));
  for (const auto& id : p.machine_closes) t.starts().cancel(id, close_machine_reason(listing, id));

  auto machine = claim_starts(t.starts(), std::move(machine_jobs), t.log_dir());
  auto exec = claim_starts(t.starts(), std::move(exec_jobs), t.log_dir());
  if (machine.empty() && exec.empty()) return;
  std::map<std::string, bool> busy;
  for (const auto& s : listing) busy[s.session_id] = is_busy_state(s.state);
  t.spawn_starts(std::move(machine), std::move(exec), std::move(busy));
}

// The lambdas point into this coroutine's own parameters, which live until the awaited run ends.
// The clock is held by reference only, so the caller must keep it alive until completion.
boost::asio::awaitable<void> run_paced_starts(
    std::vector<std::pair<std::string, StartJob>> machine, std::vector<std::pair<std::string, StartJob>> exec,
    std::map<std::string, bool> busy, std::uint64_t limit, std::chrono::milliseconds window,
    std::function<double()> rand01, std::function<boost::asio::awaitable<void>(std::string, StartJob)> run_start,
    rt::Clock& clock) {
  // The lists run one after the other: no exec start begins until the pacing routine has finished
  // with the machine-level list.
  for (auto* list : {&machine, &exec}) {
    if (list->empty()) continue;
    // A session missing from the busy map is not urgent and takes the ordinary paced wait.
    auto urgent = [list, &busy](std::size_t i) {
      auto it = busy.find((*list)[i].first);
      return it != busy.end() && it->second;
    };
    auto work = [list, &run_start](std::size_t i) -> boost::asio::awaitable<void> {
      return run_start((*list)[i].first, (*list)[i].second);
    };
    auto run = pace::paced_skip(list->size(), limit, pace::paced_urgent(window, rand01, list->size() == 1, urgent),
                                work, clock);
    co_await std::move(run);
  }
}

}  // namespace desktop
