// Forwards held for sessions without a run here: per session in arrival order, at most 20
// sessions of 50 entries, and nothing older than 600 seconds handed out.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "harness/local_run_wire.h"

namespace local_runs {

struct HeldMessage {
  ClientMessage message;
  std::optional<std::int64_t> seq;
};
using Forward = std::variant<HeldMessage, AnswerApprovalArgs>;

class HeldQueues {
 public:
  static constexpr std::size_t kMaxSessions = 20;
  static constexpr std::size_t kMaxEntries = 50;
  static constexpr std::int64_t kMaxAgeMs = 600'000;

  // True when an older forward was dropped to make room. `now_ms` is a monotonic instant.
  bool push(const std::string& session_id, Forward forward, std::int64_t now_ms);
  // Everything held for the session goes; those younger than 600 s come back, oldest first.
  std::vector<Forward> take(const std::string& session_id, std::int64_t now_ms);
  std::size_t sessions() const { return order_.size(); }

 private:
  struct Held {
    Forward forward;
    std::int64_t at_ms;
  };
  std::deque<std::string> order_;
  std::map<std::string, std::deque<Held>> queues_;
};

}  // namespace local_runs
