// Reader of the execution policy and its two words.

#include "local_exec/exec_policy.h"

namespace local_exec {

std::string_view to_word(ExecScope scope) {
  switch (scope) {
    case ExecScope::Global: return "global";
    case ExecScope::Project: return "project";
    case ExecScope::Custom: return "custom";
  }
  return "global";
}

std::string_view to_word(SensitiveMode mode) {
  switch (mode) {
    case SensitiveMode::Deny: return "deny";
    case SensitiveMode::Confirm: return "confirm";
    case SensitiveMode::Allow: return "allow";
  }
  return "confirm";
}

json::Value to_value(ExecScope scope) { return json::Value(to_word(scope)); }
json::Value to_value(SensitiveMode mode) { return json::Value(to_word(mode)); }

}  // namespace local_exec
