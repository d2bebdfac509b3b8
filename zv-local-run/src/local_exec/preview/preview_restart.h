// The result of restarting a preview (development) server, returned to the desktop by
// "local_exec.preview_restart".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace local_exec {

enum class PreviewRestartStatus { Started, AlreadyRunning, Failed };

enum class PreviewRestartFailure {
  NoLaunchRecord,
  SessionMismatch,
  UnsupportedSession,
  CwdMissing,
  SpawnFailed,
  ExitNonzero,
  NotListening,
  RunnerOutdated,
  RunnerUnavailable,
};

std::string_view to_word(PreviewRestartStatus status);
std::string_view to_word(PreviewRestartFailure failure);
json::Value to_value(PreviewRestartStatus status);
json::Value to_value(PreviewRestartFailure failure);
// The names log lines use; never written to JSON.
std::string_view diagnostic_name(PreviewRestartStatus status);
std::string_view diagnostic_name(PreviewRestartFailure failure);

struct PreviewRestartResult {
  std::uint16_t port = 0;
  PreviewRestartStatus status = PreviewRestartStatus::Failed;
  std::optional<PreviewRestartFailure> failure;
  std::optional<std::string> message;
  std::optional<std::string> output_tail;
  std::optional<std::int32_t> exit_code;
  std::optional<std::uint32_t> pid;

  // The result with "output_tail" replaced: by the tail when it is a non-empty text, else none.
  static PreviewRestartResult with_tail(PreviewRestartResult result,
                                        std::optional<std::string> tail);
  // What a restart job that ended without a result stands for.
  static PreviewRestartResult ended_unexpectedly(std::uint16_t port);

  // "port" and "status" always; the rest left out when unset.
  json::Value serialize() const;
};

}  // namespace local_exec
