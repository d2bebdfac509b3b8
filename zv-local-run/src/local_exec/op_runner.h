// The operation runner: carries out one accepted request (commands, file operations, archives,
// the skill index, background job control, attachments) under its time limit and stop signal.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "local_exec/exec/capture.h"
#include "local_exec/exec/op_error.h"
#include "local_exec/exec/program_line.h"
#include "local_exec/exec/stop.h"
#include "local_exec/policy/confirm_ask.h"
#include "local_exec/policy/sensitive.h"
#include "rt/clock.h"

namespace local_exec {

class Executor;

using OpOutcome = std::expected<json::Object, OpError>;

// Everything one request hands to the runner.
struct OpCall {
  std::optional<std::uint64_t> timeout_ms;  // read only by a foreground "exec"
  std::optional<ConfirmCtx> ctx;
  std::shared_ptr<Executor> executor;
  std::string op;
  json::Value args;
  std::shared_ptr<Stop> stop;
  std::optional<OutputSink> sink;  // "read", "archive" and foreground "exec" only
  std::shared_ptr<rt::Clock> clock = rt::system_clock();  // time limits of blocking work
};

using OpRunner = std::function<boost::asio::awaitable<OpOutcome>(OpCall)>;

}  // namespace local_exec

namespace exec {

// The operations a session runs; names compare exactly.
bool known_op(std::string_view op);

// "protocol" "不支持的操作：{op}".
local_exec::OpError unsupported_op(std::string_view op);

boost::asio::awaitable<local_exec::OpOutcome> run_op(local_exec::OpCall call);

// The refusals of a command line that need nothing but its text: the deny rules and the start
// of a coding-agent program.
std::optional<local_exec::OpError> command_refusal(std::string_view command);
// The sensitive check of a command run in `cwd`, blocking while a confirmation is asked: the
// working directory first (unless "allow"), then every location the command line reaches. Gives
// the names of the locations the user allowed for it.
std::expected<std::vector<std::string>, local_exec::OpError> sensitive_check(const local_exec::Sensitive& guard,
                                                                             const std::string& command,
                                                                             const std::filesystem::path& cwd);
// Every check a program started without a shell gets before it runs, blocking like the
// sensitive check: the rules on its whole line, its working directory, and each literal word.
std::optional<local_exec::OpError> check_program(const ProgramLine& program,
                                                 const std::optional<local_exec::Sensitive>& guard,
                                                 const std::filesystem::path& cwd);
// Every check an "exec" command line gets before it runs, in order; blocking like the
// sensitive check. Anything else that runs a command for a session goes through it too.
std::expected<std::vector<std::string>, local_exec::OpError> check_command(
    const std::string& command, const std::optional<local_exec::Sensitive>& guard, const std::filesystem::path& cwd);

}  // namespace exec
