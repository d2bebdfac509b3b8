// One request of the file-request poll ("list", "read", "commit", "commits"); the poll's answer
// carries them under "requests". Only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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
};

}  // namespace local_exec
