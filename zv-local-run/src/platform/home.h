// The user's home directory, from an environment source or from the process environment.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Looks up one environment variable: its text, or nothing when unset or not valid UTF-8.
using EnvSource = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment as an EnvSource.
EnvSource process_env();

// "HOME" when it holds more than white space (returned untrimmed), else nothing.
std::optional<std::string> home_from_env(const EnvSource& env);

// As home_from_env; with `windows` set, "USERPROFILE", then "HOMEDRIVE"+"HOMEPATH", then "HOME".
std::optional<std::string> home_from_env_for(const EnvSource& env, bool windows);

// "HOME" of the process as raw bytes (need not be UTF-8), unless unset or empty. Not trimmed.
std::optional<std::filesystem::path> home_dir();

}  // namespace platform
