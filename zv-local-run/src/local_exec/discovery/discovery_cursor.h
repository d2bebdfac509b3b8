// The stored state of session-change discovery: the feed revision applied so far and the view
// of known sessions, kept as compact JSON text under "discovery.feed.{}".
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "json/value.h"

namespace discovery {

// One session's last known state, as the server gave it.
struct Src {
  std::optional<std::string> state;
  std::optional<std::string> project_id;
  std::optional<std::string> updated_at;  // the server's text, not a number
  std::vector<std::string> roles;

  // Absent values and empty roles left out; an empty Src is {}.
  json::Value serialize() const;

  friend auto json_record(json::tag<Src>) {
    return json::record("Src", json::optional("state", &Src::state),
                        json::optional("project_id", &Src::project_id),
                        json::optional("updated_at", &Src::updated_at),
                        json::defaulted("roles", &Src::roles));
  }
};

// Maps keyed by session id keep byte order, so the written text does not depend on the order
// in which sessions were learnt.
struct View {
  std::map<std::string, Src> session;  // from changes whose source is "session"
  std::map<std::string, Src> lease;    // from changes whose source is "dispatch_lease"

  // Both maps always, an empty one as {}.
  json::Value serialize() const;

  friend auto json_record(json::tag<View>) {
    return json::record("View", json::defaulted("session", &View::session),
                        json::defaulted("lease", &View::lease));
  }
};

struct Saved {
  std::int64_t rev = 0;
  View view;

  static std::expected<Saved, json::ReadError> from_json_text(std::string_view text);
  // {"rev":…,"view":{"session":{…},"lease":{…}}}, compact.
  std::string serialize() const;

  friend auto json_record(json::tag<Saved>) {
    return json::record("Saved", json::required("rev", &Saved::rev),
                        json::defaulted("view", &Saved::view));
  }
};

}  // namespace discovery
