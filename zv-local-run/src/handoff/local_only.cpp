// The local-only rule of reclaimed sessions' outbox entries.

#include "handoff/local_only.h"

#include <limits>

#include "json/parse.h"

namespace handoff {
namespace {

// Decides whether an outbox entry is missing from the cloud by comparing its sequence, read from
// the envelope or else the stored one, with the cloud's last.
std::optional<std::int64_t> envelope_seq(std::string_view envelope) {
  auto parsed = json::parse(envelope);
  if (!parsed) return std::nullopt;
  const json::Value* seq = parsed->find("local_seq");
  if (seq == nullptr) return std::nullopt;
  if (seq->is_i64()) return seq->as_i64();
  if (seq->is_u64() &&
      seq->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(seq->as_u64());
  }
  return std::nullopt;
}

}  // namespace

bool is_local_only(std::string_view envelope, std::int64_t stored_local_seq,
                   std::optional<std::int64_t> cloud_last_seq) {
  if (!cloud_last_seq) return true;
  const std::int64_t seq = envelope_seq(envelope).value_or(stored_local_seq);
  // The comparison is strict: with a cloud sequence of 7, entry 7 is covered and entry 8 is local
  // only.
  return *cloud_last_seq < seq;
}

}  // namespace handoff
