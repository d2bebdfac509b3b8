// The listed states of sessions and the busy test.

#include "local_exec/listed_states.h"

namespace local_exec {

// Clearing and refilling happen under one lock, so a reader sees the old listing or the new one,
// not a mixture. A session absent from the new listing loses its state.
void ListedStates::replace(std::vector<std::pair<std::string, std::string>> states) {
  std::lock_guard lock(m_);
  states_.clear();
  for (auto& [id, state] : states) states_[std::move(id)] = std::move(state);
}

std::optional<std::string> ListedStates::get(const std::string& session_id) const {
  std::lock_guard lock(m_);
  auto it = states_.find(session_id);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

}  // namespace local_exec

namespace standby {

bool is_busy(std::string_view state) {
  return state == "queued" || state == "running" || state == "waiting" || state == "starting";
}

}  // namespace standby
