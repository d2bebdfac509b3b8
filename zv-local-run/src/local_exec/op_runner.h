// The operation runner: carries out one accepted request (commands, file operations, archives,
// the skill index, background job control, attachments) under its time limit and stop signal.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "local_exec/exec/capture.h"
#include "local_exec/exec/op_error.h"
#include "local_exec/exec/stop.h"
#include "local_exec/policy/confirm_ask.h"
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

}  // namespace exec
