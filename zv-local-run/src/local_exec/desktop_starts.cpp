// The start claims and the role reduction of listed sessions.

#include "local_exec/desktop_starts.h"

#include <algorithm>

namespace desktop {

bool restarts(const StartJob& job) {
  return std::visit([](const auto& j) { return j.restart; }, job);
}

// The map entry is itself the claim: try_emplace tests for it and takes it in one step under the
// lock, so two callers cannot both get true. A fresh entry stays empty, because the caller runs
// the job it passed in.
bool Starts::claim(const std::string& session_id, const StartJob& job) {
  std::lock_guard lock(m_);
  auto [it, fresh] = pending_.try_emplace(session_id);
  if (fresh) return true;
  it->second.job = job;
  it->second.cancel.reset();
  return false;
}

void Starts::cancel(const std::string& session_id, const std::string& reason) {
  std::lock_guard lock(m_);
  auto it = pending_.find(session_id);
  if (it == pending_.end()) return;
  it->second.job.reset();
  it->second.cancel = reason;
}

// A queued job is handed out while the entry stays, so the claim passes on to that job and the
// runner must call finish again after it. Claim A gives true, claim B gives false, the first
// finish gives Next with B, the second erases the entry and gives Done.
Finish Starts::finish(const std::string& session_id) {
  std::lock_guard lock(m_);
  auto it = pending_.find(session_id);
  if (it == pending_.end()) return {};
  if (it->second.job) {
    Finish f{Finish::Kind::Next, std::move(it->second.job), {}};
    // A moved-from optional still counts as filled; without the reset the next finish would hand
    // out an empty shell of the same job.
    it->second.job.reset();
    return f;
  }
  std::optional<std::string> cancel = std::move(it->second.cancel);
  pending_.erase(it);
  if (cancel) return {Finish::Kind::Cancelled, std::nullopt, std::move(*cancel)};
  return {};
}

std::vector<std::string> roles_of(const std::vector<std::string>& listed) {
  std::vector<std::string> out;
  for (const auto& r : listed) {
    if (r == "dispatch" || r == "exec" || r == "mcp") out.push_back(r);
  }
  // std::unique drops only neighbouring duplicates, so the sort must come first. It also lets
  // callers compare two role lists with == whatever order they were listed in.
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.empty()) out.push_back("exec");
  return out;
}

}  // namespace desktop
