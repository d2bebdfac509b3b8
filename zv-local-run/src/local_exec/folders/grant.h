// A session's stored folder permission, kept as compact JSON text under "local_exec.grant.{}",
// and the listing of the sessions that hold one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "json/value.h"

namespace local_exec {

// "project" opens the session's project folder, "machine" the whole computer.
enum class Scope { Project, Machine };

constexpr auto json_words(json::tag<Scope>) {
  return json::words<Scope>({{"project", Scope::Project}, {"machine", Scope::Machine}});
}

std::string_view to_word(Scope scope);
json::Value to_value(Scope scope);

struct Grant {
  std::string session_id;
  std::optional<std::string> project_id;
  Scope scope = Scope::Project;
  std::vector<std::string> roots;
  std::int64_t granted_at = 0;
  std::optional<std::string> workdir;
  std::optional<std::int64_t> last_active_at;
  std::optional<std::string> dead;  // the reason of a dead session; absent while it is alive

  // The stored text: one value, only white space after it, a key given twice refused.
  static std::expected<Grant, json::ReadError> from_json_text(std::string_view text);
  // Compact text in declared order; "project_id" and "workdir" as null when unset,
  // "last_active_at" and "dead" left out when unset.
  std::string serialize() const;
  json::Value to_value() const;

  friend auto json_record(json::tag<Grant>) {
    return json::record("Grant", json::required("session_id", &Grant::session_id),
                        json::optional("project_id", &Grant::project_id),
                        json::defaulted("scope", &Grant::scope),
                        json::required("roots", &Grant::roots),
                        json::required("granted_at", &Grant::granted_at),
                        json::optional("workdir", &Grant::workdir),
                        json::optional("last_active_at", &Grant::last_active_at),
                        json::optional("dead", &Grant::dead));
  }
};

}  // namespace local_exec

namespace grants {

inline constexpr std::string_view kGrantPrefix = "local_exec.grant.";

std::string key_grant(std::string_view session_id);

// The session ids of the stored grant keys, in the order given (the store lists them ascending).
std::vector<std::string> session_ids(const std::vector<std::string>& keys);

}  // namespace grants
