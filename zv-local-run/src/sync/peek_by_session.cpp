// Lenient reading of one "by_session" entry.

#include "sync/peek_by_session.h"

namespace sync_peek {

std::optional<std::pair<std::string, std::uint64_t>> by_session_entry(const json::Value& element) {
  const json::Value* id = element.find("session_id");
  const json::Value* changes = element.find("changes");
  if (id == nullptr || !id->is_string() || changes == nullptr) return std::nullopt;
  // Floats (fractions, exponents) and negative counts yield nothing.
  if (changes->is_u64()) return std::pair{id->as_string(), changes->as_u64()};
  if (changes->is_i64() && changes->as_i64() >= 0) {
    return std::pair{id->as_string(), static_cast<std::uint64_t>(changes->as_i64())};
  }
  return std::nullopt;
}

}  // namespace sync_peek
