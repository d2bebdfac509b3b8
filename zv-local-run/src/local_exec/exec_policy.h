// This computer's execution policy as the server keeps it, with its scope and sensitive-location
// words. Read from the policy fetch, the exec-channel open answer and the policy methods.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "json/value.h"

namespace local_exec {

enum class ExecScope { Global, Project, Custom };
enum class SensitiveMode { Deny, Confirm, Allow };

constexpr auto json_words(json::tag<ExecScope>) {
  return json::words<ExecScope>({{"global", ExecScope::Global},
                                 {"project", ExecScope::Project},
                                 {"custom", ExecScope::Custom}});
}
constexpr auto json_words(json::tag<SensitiveMode>) {
  return json::words<SensitiveMode>({{"deny", SensitiveMode::Deny},
                                     {"confirm", SensitiveMode::Confirm},
                                     {"allow", SensitiveMode::Allow}});
}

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

  // Never written back as JSON: the desktop's policy view is built from the server's value.
  static std::expected<ExecPolicy, json::ReadError> from_value(const json::Value& v);

  friend auto json_record(json::tag<ExecPolicy>) {
    using P = ExecPolicy;
    return json::record("ExecPolicy", json::required("exec_enabled", &P::exec_enabled),
                        json::defaulted("exec_scope", &P::exec_scope),
                        json::defaulted("exec_roots", &P::exec_roots),
                        json::defaulted("sensitive_paths_mode", &P::sensitive_paths_mode),
                        json::defaulted("env_overrides", &P::env_overrides),
                        json::optional("permission_cap", &P::permission_cap),
                        json::optional("updated_at", &P::updated_at),
                        json::optional("dispatch_enabled", &P::dispatch_enabled));
  }
};

// The word of a file request's or a policy's "sensitive_paths_mode" given on its own.
std::expected<SensitiveMode, json::ReadError> sensitive_mode_from_value(const json::Value& v);
std::expected<ExecScope, json::ReadError> exec_scope_from_value(const json::Value& v);

}  // namespace local_exec
