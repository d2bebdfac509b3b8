// Which of a reclaimed session's stored outbox entries exist only on this computer: those the
// cloud's last sequence number does not yet cover.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace handoff {

// The entry's sequence is its envelope's "local_seq" when that is a signed 64-bit integer,
// else the sequence stored beside it (also for an envelope that is not JSON). It is local
// only when the cloud reported no last sequence or a lower one.
bool is_local_only(std::string_view envelope, std::int64_t stored_local_seq,
                   std::optional<std::int64_t> cloud_last_seq);

}  // namespace handoff
