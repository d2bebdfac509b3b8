// What the helper reports to the server about requests that cloud sessions ran here, and the
// policy change made by the one-time grant migration. Only written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "local_exec/exec_policy.h"

namespace local_exec {

enum class ExecResult { Ok, Failed, Running, Timeout, Cancelled, Interrupted, Denied };

std::string_view to_word(ExecResult result);

// Times are RFC 3339 UTC texts with milliseconds, made by the recorder.
struct ExecRecord {
  std::string record_id;
  std::string session_id;
  std::string request_id;
  std::string op;
  std::string channel_role;
  std::string summary;
  std::optional<std::string> cwd;
  ExecResult result = ExecResult::Ok;
  std::optional<std::int64_t> exit_code;
  bool background = false;
  std::string started_at;
  std::optional<std::string> ended_at;

  // "cwd", "exit_code" and "ended_at" left out when unset, "background" written only when true.
  json::Value serialize() const;
};

struct ExecStatus {
  std::uint64_t exec_channels = 0;
  std::uint64_t background_processes = 0;

  json::Value serialize() const;
};

struct PolicyPatch {
  bool exec_enabled = true;
  ExecScope exec_scope = ExecScope::Global;
  std::vector<std::string> exec_roots;

  // "exec_roots" left out when empty.
  json::Value serialize() const;
};

}  // namespace local_exec
