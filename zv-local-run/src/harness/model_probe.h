// The conversation that asks a started agent for its models: one "initialize" control request
// to Claude Code, or JSON-RPC "initialize", "initialized" and paged "model/list" to Codex.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "harness/models_error.h"
#include "harness/models_result.h"
#include "json/value.h"
#include "proc/child.h"
#include "proc/line_reader.h"

namespace models {

struct Listed {
  std::vector<harness::HarnessModel> models;
};
struct Ended {};  // output closed, or a write failed, before the answer
using ProbeOutcome = std::variant<Listed, Ended, ModelsError>;

// One compact JSON line; fails without an input pipe or on a write error.
boost::asio::awaitable<bool> write_message(proc::WritePipe* input, json::Value value);
// The next line that parses as JSON (others are skipped); none at end of output, on a read
// error or on bytes that are not UTF-8.
boost::asio::awaitable<std::optional<json::Value>> next_message(proc::LineReader& lines);
// The answer whose "id" is the integer `id`; messages with a "method" are skipped.
boost::asio::awaitable<std::optional<json::Value>> await_response(proc::LineReader& lines, std::int64_t id);

std::expected<std::pair<std::vector<harness::HarnessModel>, std::optional<std::string>>, ModelsError>
parse_codex_page(const json::Value& result);
std::expected<std::vector<harness::HarnessModel>, ModelsError> parse_claude_models(const json::Value& response);

// `version` only serves Codex's errors. The caller bounds the whole conversation.
boost::asio::awaitable<ProbeOutcome> run_probe(bool codex, proc::WritePipe* input, proc::LineReader& lines,
                                               std::optional<std::string> version);

}  // namespace models
