// Results of "local_exec.prepare" (whether and where a session may run its tools here) and of
// "local_exec.status" (each session's channel, roots and request log).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "local_exec/folders/grant.h"
#include "local_exec/session/session_events.h"

namespace local_exec {

struct PrepareView {
  std::string session_id;
  std::optional<std::string> project_id;
  bool standalone = false;
  std::vector<std::string> roots;
  std::vector<std::string> machine_roots;
  std::optional<Scope> granted_scope;
  bool granted = false;
  bool policy_known = false;  // the machine's execution policy was known when the view was made
  bool needs_folder = false;
  std::optional<std::string> needs_folder_reason;  // the only key ever left out
  std::optional<std::string> device_id;
  bool exec_here = false;
  bool sends_claude_md = false;

  json::Value serialize() const;
};

struct SessionStatus {
  std::string session_id;
  Scope scope = Scope::Project;
  ChannelState state = ChannelState::Connecting;
  std::optional<std::string> reason;
  std::vector<std::string> roots;
  std::uint64_t running = 0;     // requests still running
  std::uint64_t background = 0;  // background jobs
  std::vector<LogEntry> requests;

  json::Value serialize() const;
  static json::Value list_to_value(const std::vector<SessionStatus>& list);
};

}  // namespace local_exec
