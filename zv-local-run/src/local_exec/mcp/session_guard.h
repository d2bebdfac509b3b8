// What a session's MCP host asks of the session before it starts a program that the session
// chose (one the cloud named, or one configured where the session may write): the checks and
// the exec record that the same command line gets as an "exec" request, and the session's
// own project, the only one whose configurations it may open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "local_exec/exec/op_error.h"
#include "local_exec/exec/program_line.h"

namespace local_exec {

class ExecSession;

class McpSessionGuard {
 public:
  virtual ~McpSessionGuard() = default;
  // Blocking: every check of the program run in `cwd`; may wait for a person's answer, whose
  // question shows the program's shown line under the exec record's id.
  virtual std::optional<OpError> check(const exec::ProgramLine& program, const std::string& request_id,
                                       const std::filesystem::path& cwd) = 0;
  // Records the program as a command that keeps running; the returned function records its end.
  virtual std::function<void(std::optional<std::int64_t> exit_code)> started(const std::string& request_id,
                                                                             const std::string& command,
                                                                             const std::filesystem::path& cwd) = 0;
  // Records the program's refusal as a refused command.
  virtual void refused(const std::string& request_id, const std::string& command) = 0;
  virtual std::optional<std::filesystem::path> project_folder() = 0;
};

// The guard over an exec session: its executor's sensitive guard and project folder and its
// exec-record recorder, read at each use. A session that is gone refuses everything.
std::shared_ptr<McpSessionGuard> session_guard(std::weak_ptr<ExecSession> session);

}  // namespace local_exec
