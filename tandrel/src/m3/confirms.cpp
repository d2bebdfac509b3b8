// The desktop confirmation registry.

#include "m3/confirms.h"

#include <algorithm>

#include "emit.h"
#include "json/object_builder.h"
#include "local_exec/display_path.h"
#include "local_exec/policy/path_parts.h"
#include "rt/random_id.h"
#include "unicode/shown_text.h"

namespace m3 {

// Puts a yes/no question to the desktop and holds the asking thread until it is settled. ask files
// an answer slot under a fresh id in pending_, emits the question and waits on the slot, while
// answer, called from another thread, takes the slot out and fills it. Both remove the entry under
// m_, and only the one that finds it there goes on, ask to a withdrawal, answer to the slot.
Confirms::Confirms(std::shared_ptr<rt::Clock> clock) : clock_(std::move(clock)) {}

bool Confirms::ask(const rt::Sender<json::Value>& out, std::string_view session_id, const local_exec::ConfirmAsk& ask,
                   std::string_view home, std::chrono::milliseconds timeout) {
  const std::string id = "cf_" + random_id::uuid_hex();
  // The limit runs from the question's making: a clock that moves once the desktop has seen
  // the question must find the deadline already set.
  const std::int64_t deadline = clock_->mono_ms() + timeout.count();
  auto slot = local_exec::AnswerSlot<bool>::make();
  {
    // Filed before the question goes out, so an answer that comes back at once finds its id.
    std::lock_guard lock(m_);
    pending_[id] = slot;
  }
  json::ObjectBuilder question(8);
  question.add("id", id)
      .add("session_id", session_id)
      .add("path", unicode::shown_text(remote::display_path(policy::display(ask.path), home)))
      .add("op", local_exec::to_word(ask.op))
      .add("reason", ask.reason)
      .add("timeout_ms", static_cast<std::int64_t>(timeout.count()))
      .add_or_omit("command", ask.command)
      .add_or_omit("agent_purpose", ask.agent_purpose);
  tandrel::emit(out, "local_exec.confirm", question.take());

  bool allowed = false;
  for (;;) {
    std::int64_t remaining = std::max<std::int64_t>(deadline - clock_->mono_ms(), 0);
    // Waits in slices so that a dismissal is noticed: with 250 ms left they are 100, 100 and 50,
    // then one of 0 that still picks up a late answer.
    if (auto got = slot->wait_for(std::chrono::milliseconds(std::min<std::int64_t>(remaining, 100)))) {
      allowed = *got;
      break;
    }
    if (remaining == 0 || ask.is_dismissed()) break;
  }

  bool withdrawn;
  {
    std::lock_guard lock(m_);
    withdrawn = pending_.erase(id) > 0;
  }
  if (withdrawn) {
    json::ObjectBuilder expired(3);
    expired.add("id", id).add("session_id", session_id).add("expired", true);
    tandrel::emit(out, "local_exec.confirm", expired.take());
  }
  return allowed;
}

std::expected<void, tandrel::RpcError> Confirms::answer(const std::string& id, bool allow) {
  std::shared_ptr<local_exec::AnswerSlot<bool>> slot;
  {
    std::lock_guard lock(m_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return std::unexpected(tandrel::RpcError("NOT_FOUND", "confirm expired or unknown"));
    slot = std::move(it->second);
    pending_.erase(it);
  }
  // The slot is filled after m_ is released, so waking the waiter does not hold up other
  // questions.
  slot->put(allow);
  return {};
}

}  // namespace m3
