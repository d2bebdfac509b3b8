// The stored state of session-change discovery: the feed revision applied so far and the view
// of known sessions, kept as compact JSON text under "discovery.feed.{}".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace discovery {

// One session's last known state, as the server gave it.
struct Src {
  std::optional<std::string> state;
  std::optional<std::string> project_id;
  std::optional<std::string> updated_at;  // the server's text, not a number
  std::vector<std::string> roles;
};

// Maps keyed by session id keep byte order, so the written text does not depend on the order
// in which sessions were learnt.
struct View {
  std::map<std::string, Src> session;  // from changes whose source is "session"
  std::map<std::string, Src> lease;    // from changes whose source is "dispatch_lease"
};

struct Saved {
  std::int64_t rev = 0;
  View view;
};

}  // namespace discovery
