// Reader of the execution policy and its two words.

#include "local_exec/exec_policy.h"

namespace local_exec {

// Turns the policy and its two words from JSON into C++ values, and the words back again, by the
// tables declared beside the types in the header. Input that does not fit them comes back as a
// ReadError, not as a value.
std::string_view to_word(ExecScope scope) { return json::word(scope); }
std::string_view to_word(SensitiveMode mode) { return json::word(mode); }
json::Value to_value(ExecScope scope) { return json::Value(to_word(scope)); }
json::Value to_value(SensitiveMode mode) { return json::Value(to_word(mode)); }

std::expected<ExecPolicy, json::ReadError> ExecPolicy::from_value(const json::Value& v) {
  return json::read_detailed<ExecPolicy>(v);
}

std::expected<SensitiveMode, json::ReadError> sensitive_mode_from_value(const json::Value& v) {
  return json::read_detailed<SensitiveMode>(v);
}

std::expected<ExecScope, json::ReadError> exec_scope_from_value(const json::Value& v) {
  return json::read_detailed<ExecScope>(v);
}

}  // namespace local_exec
