// A session the cloud took back from this computer, kept in the store as the list under
// "handoff_reclaimed" and shown to the desktop; the one handoff view that is read back.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace handoff {

inline constexpr std::string_view kReclaimedKey = "handoff_reclaimed";

struct ReclaimedSession {
  std::string session_id;
  std::optional<std::string> handoff_id;
  std::optional<std::int64_t> control_epoch;
  std::optional<std::int64_t> cloud_last_seq;
  std::string reclaimed_at;  // RFC 3339 UTC with milliseconds; not checked when read
  std::uint64_t local_only = 0;
  std::optional<std::string> exported_at;

  // All seven keys, absent values as null: the stored text and the desktop's view alike.
  json::Value serialize() const;
  static json::Value list_to_value(const std::vector<ReclaimedSession>& list);
  // The compact text stored under "handoff_reclaimed".
  static std::string list_to_text(const std::vector<ReclaimedSession>& list);

  // One record from JSON text, by keys or by position; the refusal text otherwise.
  static std::expected<ReclaimedSession, std::string> deserialize(std::string_view text);
  // The stored list, whole or not at all: the first refused element refuses the list.
  static std::expected<std::vector<ReclaimedSession>, std::string> list_from_str(
      std::string_view text);

  friend bool operator==(const ReclaimedSession&, const ReclaimedSession&) = default;
};

}  // namespace handoff
