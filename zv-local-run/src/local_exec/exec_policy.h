// This computer's execution policy as the server keeps it, with its scope and sensitive-location
// words. Read from the policy fetch, the exec-channel open answer and the policy methods.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace local_exec {

enum class ExecScope { Global, Project, Custom };
enum class SensitiveMode { Deny, Confirm, Allow };

std::string_view to_word(ExecScope scope);
std::string_view to_word(SensitiveMode mode);
json::Value to_value(ExecScope scope);
json::Value to_value(SensitiveMode mode);

struct ExecPolicy {
  bool exec_enabled = false;
  ExecScope exec_scope = ExecScope::Global;
  std::vector<std::string> exec_roots;
  SensitiveMode sensitive_paths_mode = SensitiveMode::Confirm;
  std::map<std::string, std::string> env_overrides;  // ordered by name
  std::optional<std::string> permission_cap;
  std::optional<std::string> updated_at;
  std::optional<bool> dispatch_enabled;
};

}  // namespace local_exec
