// The feed side of discovery: what one device-link notice means for the cursor, and a pull
// of the session-change feed page by page from the cursor.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "local_exec/discovery/discovery.h"
#include "rt/cancel.h"

namespace discovery {

// Owned by the discovery task alone.
struct StrategyState {
  std::optional<std::int64_t> cursor;
  std::optional<std::string> scope;
  std::optional<std::vector<ExecSessionRef>> last_applied;
  std::optional<std::string> digest;
  std::optional<std::int64_t> fallback_until;    // monotonic ms
  std::optional<std::int64_t> last_feed_notify;  // monotonic ms
  View view;
  bool loaded = false;
};

namespace feed {

struct Outcome {
  enum class Kind : std::uint8_t { Nothing, Pull, Apply };
  Kind kind = Kind::Nothing;
  bool gap = false;                    // Pull
  std::vector<SessionChange> changes;  // Apply, by rev
  std::int64_t cursor = 0;             // Apply
};

// No effects.
Outcome receive(std::int64_t cursor, const MuxNotify& notice);

struct Pulled {
  std::size_t applied = 0;
  std::size_t pages = 0;
  bool reset = false;
};

inline constexpr std::int64_t kPageLimit = 200;
inline constexpr std::size_t kMaxPages = 50;

// Folds the pages into the state only when every page arrived; a failure (or the token,
// reported as an error) leaves cursor and view as they were.
boost::asio::awaitable<std::expected<Pulled, ChangesError>> pull(Discovery& d, StrategyState& st,
                                                                 const rt::CancelToken& cancel);

}  // namespace feed
}  // namespace discovery
