// Policy patch checks and the desktop's policy view.

#include "policy/policy_patch.h"

#include <array>
#include <initializer_list>

#include "unicode/text.h"

namespace policy {

namespace {

// Checks a patch of policy settings key by key and, in the other direction, reads a policy answer
// into an object with a fixed set of keys. validate_patch walks kKeys, hands each value to check,
// and either copies it unchanged or stops at the refusal. view reads through member, which gives
// null for an answer that is not an object, so a malformed answer yields defaults and no error. A
// wrongly typed value is therefore refused in a patch but replaced in a view.
constexpr std::size_t kMaxVariables = 64;
// Counts bytes, not characters, and is inclusive like the other two limits: 4096 bytes pass, 4097
// are refused.
constexpr std::size_t kMaxValueBytes = 4096;
constexpr std::size_t kMaxSecretIds = 200;

tandrel::RpcError invalid(std::string message) { return tandrel::RpcError("INVALID_ARGUMENT", std::move(message)); }

// An empty result means accepted. A value that is not a string falls through to the same message
// as an unknown word, such as "exec_scope must be one of global, project, custom".
std::optional<tandrel::RpcError> one_of(std::string_view key, const json::Value& v,
                                        std::initializer_list<std::string_view> words) {
  if (v.is_string()) {
    for (auto w : words) {
      if (v.as_string() == w) return std::nullopt;
    }
  }
  std::string list;
  for (auto w : words) {
    if (!list.empty()) list += ", ";
    list += w;
  }
  return invalid(std::string(key) + " must be one of " + list);
}

// ASCII only: "_A1" passes, while "1A", "A-B" and the empty name fail.
bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// An empty result means no objection. A key without a branch here also ends that way, so a name
// added to kKeys needs its own branch to be checked.
std::optional<tandrel::RpcError> check(std::string_view key, const json::Value& v) {
  if (key == "exec_enabled" || key == "dispatch_enabled") {
    if (!v.is_bool()) return invalid(std::string(key) + " must be a boolean");
  } else if (key == "exec_scope") {
    return one_of(key, v, {"global", "project", "custom"});
  } else if (key == "sensitive_paths_mode") {
    return one_of(key, v, {"confirm", "deny", "allow"});
  } else if (key == "permission_cap") {
    return one_of(key, v, {"full", "auto", "default"});
  } else if (key == "secret_allowlist_mode") {
    return one_of(key, v, {"all", "list"});
  } else if (key == "exec_roots") {
    const json::Array* roots = v.if_array();
    // Starting false for a non-array keeps the loop from touching a null pointer. An empty array
    // passes.
    bool ok = roots != nullptr;
    for (std::size_t i = 0; ok && i < roots->size(); ++i) {
      const std::string* s = (*roots)[i].if_string();
      ok = s && s->starts_with('/');
    }
    if (!ok) return invalid("exec_roots must be absolute paths");
  } else if (key == "secret_allowlist") {
    const json::Array* ids = v.if_array();
    if (!ids) return invalid("secret_allowlist must be an array of secret ids");
    bool ok = ids->size() <= kMaxSecretIds;
    for (std::size_t i = 0; ok && i < ids->size(); ++i) {
      const std::string* s = (*ids)[i].if_string();
      // The trim serves the test alone; an accepted id is copied with its surrounding spaces.
      ok = s && !unicode::trim(*s).empty();
    }
    if (!ok) return invalid("secret_allowlist must be at most " + std::to_string(kMaxSecretIds) + " non-empty secret ids");
  } else if (key == "env_overrides") {
    const json::Object* vars = v.if_object();
    if (!vars) return invalid("env_overrides must be an object");
    if (vars->size() > kMaxVariables)
      return invalid("env_overrides: at most " + std::to_string(kMaxVariables) + " variables");
    for (const auto& [name, value] : *vars) {
      if (!valid_name(name)) return invalid("env_overrides: invalid variable name " + name);
      const std::string* s = value.if_string();
      // The message names the variable and the limit but leaves the value out.
      if (!s || s->size() > kMaxValueBytes)
        return invalid("env_overrides: value of " + name + " must be a string of at most " +
                       std::to_string(kMaxValueBytes) + " bytes");
    }
  }
  return std::nullopt;
}

// The order here decides both the key order of the result and which of several bad keys is
// reported: a bad exec_scope hides a bad env_overrides.
constexpr std::array<std::string_view, 9> kKeys{"exec_enabled",  "exec_scope",       "exec_roots",
                                                "sensitive_paths_mode", "permission_cap", "secret_allowlist_mode",
                                                "secret_allowlist", "env_overrides",   "dispatch_enabled"};

const json::Value* member(const json::Value& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }

// Only the type is tested, so an unknown word in the answer passes through. The fallback is a JSON
// value so that it can be null, as for permission_cap.
json::Value text_or(const json::Value& answer, std::string_view key, json::Value fallback) {
  const json::Value* v = member(answer, key);
  return v && v->is_string() ? *v : fallback;
}

}  // namespace

std::expected<json::Object, tandrel::RpcError> validate_patch(const json::Value& params) {
  json::Object out;
  if (!params.is_object()) return out;
  for (auto key : kKeys) {
    const json::Value* v = params.find(key);
    if (!v || v->is_null()) continue;
    if (auto bad = check(key, *v)) return std::unexpected(std::move(*bad));
    out.push_back(std::string(key), *v);
  }
  return out;
}

json::Object view(const json::Value& answer, std::string_view machine_id) {
  // Keeps "not given" apart from false, which dispatch_enabled needs below.
  auto flag = [&](std::string_view key) -> std::optional<bool> {
    const json::Value* v = member(answer, key);
    if (v && v->is_bool()) return v->as_bool();
    return std::nullopt;
  };
  auto list = [&](std::string_view key) -> json::Value {
    const json::Value* v = member(answer, key);
    return v && v->is_array() ? *v : json::Value(json::Array{});
  };
  std::optional<bool> enabled = flag("exec_enabled");
  std::optional<bool> dispatch = flag("dispatch_enabled");
  const json::Value* env = member(answer, "env_overrides");
  const json::Value* updated = member(answer, "updated_at");

  json::Object o;
  o.push_back("machine_id", std::string(machine_id));
  o.push_back("exec_enabled", enabled.value_or(false));
  o.push_back("exec_scope", text_or(answer, "exec_scope", "global"));
  o.push_back("exec_roots", list("exec_roots"));
  o.push_back("sensitive_paths_mode", text_or(answer, "sensitive_paths_mode", "confirm"));
  o.push_back("permission_cap", text_or(answer, "permission_cap", json::Value()));
  o.push_back("secret_allowlist_mode", text_or(answer, "secret_allowlist_mode", "all"));
  o.push_back("secret_allowlist", list("secret_allowlist"));
  o.push_back("env_overrides", env && env->is_object() ? *env : json::Value(json::Object{}));
  o.push_back("dispatch_enabled", dispatch ? json::Value(*dispatch) : json::Value());
  // An unset dispatch flag counts as on, but exec_enabled must be true: true with unset gives
  // true, true with false gives false, and unset with true gives false.
  o.push_back("dispatch_effective", enabled.value_or(false) && dispatch.value_or(true));
  o.push_back("updated_at", updated ? *updated : json::Value());
  return o;
}

}  // namespace policy
