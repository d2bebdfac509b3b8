// One request of the file-request poll ("list", "read", "commit", "commits"); the poll's answer
// carries them under "requests". Only read.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "json/value.h"
#include "local_exec/exec_policy.h"

namespace local_exec {

struct FileRequest {
  std::string request_id;
  std::string op;
  std::string project_id;
  std::optional<std::string> session_id;
  std::optional<std::string> source_id;
  std::string path;
  std::optional<std::int64_t> max_bytes;
  SensitiveMode sensitive_paths_mode = SensitiveMode::Confirm;
  std::optional<std::string> rev;
  std::optional<std::int64_t> skip;
  std::optional<std::int64_t> limit;
  std::optional<std::string> agent_email;
  std::optional<std::string> sha;

  static std::expected<FileRequest, json::ReadError> from_value(const json::Value& v);
  // Every element or none: the first refused element refuses the list, and the refusal's key
  // path ("[1]") names it for the log.
  static std::expected<std::vector<FileRequest>, json::ReadError> list_from_value(
      const json::Value& v);

  friend auto json_record(json::tag<FileRequest>) {
    using F = FileRequest;
    return json::record(
        "FileRequest", json::required("request_id", &F::request_id),
        json::required("op", &F::op), json::required("project_id", &F::project_id),
        json::optional("session_id", &F::session_id), json::optional("source_id", &F::source_id),
        json::defaulted("path", &F::path), json::optional("max_bytes", &F::max_bytes),
        json::defaulted("sensitive_paths_mode", &F::sensitive_paths_mode),
        json::optional("rev", &F::rev), json::optional("skip", &F::skip),
        json::optional("limit", &F::limit), json::optional("agent_email", &F::agent_email),
        json::optional("sha", &F::sha));
  }
};

}  // namespace local_exec
