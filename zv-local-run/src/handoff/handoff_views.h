// How the desktop follows handoffs: one handoff's view, the answer of "handoff.status" and the
// "handoff.event" payload. Only written; camelCase keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "handoff/handoff_wire.h"
#include "handoff/reclaimed_session.h"
#include "json/value.h"

namespace handoff {

struct HandoffView {
  std::string handoff_id;
  std::string session_id;
  std::string to_side;  // "cloud" or "local"
  std::string status;
  std::optional<std::string> failure;  // the server's failure text; null when none
  std::optional<std::string> error;    // this computer's error code; null when none
  std::optional<std::string> reason;   // null when none
  std::optional<json::Value> details;  // left out when none, written unchanged otherwise

  // The view of a server record, without an error of this computer's side.
  static HandoffView from_handoff(const Handoff& h);

  json::Value serialize() const;
};

struct HandoffStatusView {
  std::vector<HandoffView> handoffs;
  std::vector<ReclaimedSession> reclaimed;

  // {"handoffs": [...], "reclaimed": [...]}, empty lists as [].
  json::Value serialize() const;
};

struct HandoffEvent {
  struct Updated {
    HandoffView handoff;
  };
  struct Reclaimed {
    ReclaimedSession session;
  };

  std::variant<Updated, Reclaimed> variant;

  // {"kind": "updated", "handoff": {...}} or {"kind": "reclaimed", "session": {...}}.
  json::Value serialize() const;
};

}  // namespace handoff
