// Writer of the preview-restart result and its words.

#include "local_exec/preview/preview_restart.h"

#include <array>
#include <cstddef>
#include <utility>

namespace local_exec {
namespace {

// Turns the restart's status and failure codes into words, and the whole result into JSON. Each
// enum has a table whose rows stand in the order of its enumerators, and one shared lookup picks
// either the JSON word or the log name from a row. An enumerator added or moved in the header
// therefore needs the same change in its table. serialize() reaches the JSON words through
// to_value() and to_word().
struct Names {
  std::string_view word;
  std::string_view diagnostic;
};

constexpr std::array<Names, 3> kStatus{{
    {"started", "Started"},
    {"already_running", "AlreadyRunning"},
    {"failed", "Failed"},
}};

constexpr std::array<Names, 9> kFailure{{
    {"no_launch_record", "NoLaunchRecord"},
    {"session_mismatch", "SessionMismatch"},
    {"unsupported_session", "UnsupportedSession"},
    {"cwd_missing", "CwdMissing"},
    {"spawn_failed", "SpawnFailed"},
    {"exit_nonzero", "ExitNonzero"},
    {"not_listening", "NotListening"},
    {"runner_outdated", "RunnerOutdated"},
    {"runner_unavailable", "RunnerUnavailable"},
}};

// An index past the end gives the last row, so an unknown status reads as "failed" and an unknown
// failure as "runner_unavailable" instead of reading outside the table.
template <std::size_t N, typename E>
const Names& names(const std::array<Names, N>& table, E e) {
  auto i = static_cast<std::size_t>(e);
  return table[i < N ? i : N - 1];
}

}  // namespace

std::string_view to_word(PreviewRestartStatus status) { return names(kStatus, status).word; }
std::string_view to_word(PreviewRestartFailure failure) { return names(kFailure, failure).word; }
std::string_view diagnostic_name(PreviewRestartStatus status) {
  return names(kStatus, status).diagnostic;
}
std::string_view diagnostic_name(PreviewRestartFailure failure) {
  return names(kFailure, failure).diagnostic;
}
json::Value to_value(PreviewRestartStatus status) { return json::Value(to_word(status)); }
json::Value to_value(PreviewRestartFailure failure) { return json::Value(to_word(failure)); }

PreviewRestartResult PreviewRestartResult::with_tail(PreviewRestartResult result,
                                                     std::optional<std::string> tail) {
  // An empty tail becomes an unset one here, so serialize() leaves the key out instead of writing
  // an empty string.
  if (tail && !tail->empty()) {
    result.output_tail = std::move(tail);
  } else {
    result.output_tail.reset();
  }
  return result;
}

PreviewRestartResult PreviewRestartResult::ended_unexpectedly(std::uint16_t port) {
  PreviewRestartResult r;
  r.port = port;
  r.status = PreviewRestartStatus::Failed;
  r.failure = PreviewRestartFailure::SpawnFailed;
  r.message = "The restart ended unexpectedly";
  return r;
}

json::Value PreviewRestartResult::serialize() const {
  json::Object o;
  o.reserve(7);
  o.push_back("port", json::Value::u64(port));
  o.push_back("status", to_value(status));
  // The optional fields are tested for presence, not for value: an exit code of 0 would still be
  // written.
  if (failure) o.push_back("failure", to_value(*failure));
  if (message) o.push_back("message", *message);
  if (output_tail) o.push_back("output_tail", *output_tail);
  if (exit_code) o.push_back("exit_code", *exit_code);
  if (pid) o.push_back("pid", json::Value::u64(*pid));
  return o;
}

}  // namespace local_exec
