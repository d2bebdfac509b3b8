// Home directory lookups.

#include "platform/home.h"

#include <cstdlib>

#include "unicode/text.h"

namespace platform {

namespace {

std::optional<std::string> non_blank(const EnvSource& env, std::string_view name) {
  auto v = env(name);
  // Trimming serves only this test; the value goes back with its white space. UTF-8 is checked
  // here too, because a caller may pass an EnvSource that doesn't check it.
  if (!v || !unicode::is_utf8(*v) || unicode::trim(*v).empty()) return std::nullopt;
  return v;
}

}  // namespace

EnvSource process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view doesn't promise, hence the copy.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v || !unicode::is_utf8(v)) return std::nullopt;
    return std::string(v);
  };
}

std::optional<std::string> home_from_env(const EnvSource& env) { return non_blank(env, "HOME"); }

std::optional<std::string> home_from_env_for(const EnvSource& env, bool windows) {
  if (windows) {
    if (auto p = non_blank(env, "USERPROFILE")) return p;
    auto drive = non_blank(env, "HOMEDRIVE");
    auto path = non_blank(env, "HOMEPATH");
    // Joined as plain text: "C:" and "\Users\me" give "C:\Users\me". With only one of the two set,
    // HOME is tried.
    if (drive && path) return *drive + *path;
  }
  return non_blank(env, "HOME");
}

std::optional<std::filesystem::path> home_dir() {
  const char* v = std::getenv("HOME");
  if (!v || *v == '\0') return std::nullopt;
  return std::filesystem::path(v);
}

}  // namespace platform
