// A foreground command from spawn to exit: the shell in its own process group, both streams
// captured and streamed, the time limit and the stop signal, the working directory followed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "json/value.h"
#include "local_exec/exec/capture.h"
#include "local_exec/exec/executor.h"
#include "local_exec/exec/op_error.h"
#include "local_exec/sandbox/sandbox.h"

namespace proc {
class Child;
class Owner;
}

namespace local_exec {

class Executor;
class Stop;

}  // namespace local_exec

namespace exec {

// "timeout_ms" (or the default) held within the executor's min and max.
std::chrono::milliseconds foreground_timeout(const local_exec::ExecLimits& limits,
                                             std::optional<std::uint64_t> timeout_ms);

// Runs the command in the executor's working directory and returns {"exit_code", "stdout",
// "stderr", "timed_out", "truncated", "duration_ms", "cwd"}; a stop or the time limit ends the
// group (SIGTERM, the grace, SIGKILL) and still gives that object. A shell that cannot start
// gives io_err with "登录 shell".
boost::asio::awaitable<std::expected<json::Object, local_exec::OpError>> run_foreground(
    std::shared_ptr<local_exec::Executor> executor, std::string command, std::chrono::milliseconds timeout,
    std::optional<local_exec::ReadOnlySandbox> sandbox, std::shared_ptr<local_exec::Stop> stop,
    std::optional<local_exec::OutputSink> sink);

// SIGTERM to the group and to what the owner marks, up to `grace` for all of it, SIGKILL to
// what is left, then the shell's raw wait status (nullopt when the wait failed).
boost::asio::awaitable<std::optional<int>> terminate_group(proc::Child& child, std::shared_ptr<proc::Owner> owner,
                                                           std::chrono::milliseconds grace);

}  // namespace exec
