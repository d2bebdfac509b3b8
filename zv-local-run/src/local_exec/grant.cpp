// Reader and writer of the stored grant, and the grant keys of the store.

#include "local_exec/grant.h"

namespace local_exec {

// The return after the switch covers a value outside the two enumerators, which is written as
// "project".
std::string_view to_word(Scope scope) {
  switch (scope) {
    case Scope::Project: return "project";
    case Scope::Machine: return "machine";
  }
  return "project";
}

json::Value to_value(Scope scope) { return json::Value(to_word(scope)); }

// An unset project_id or workdir is written as null, so those keys are present in each record,
// while last_active_at and dead are left out when unset. That makes six fixed fields and up to two
// optional ones, hence the reserve of 8.
json::Value Grant::to_value() const {
  json::Object o;
  o.reserve(8);
  o.push_back("session_id", session_id);
  o.push_back("project_id", project_id ? json::Value(*project_id) : json::Value());
  o.push_back("scope", local_exec::to_value(scope));
  json::Array r;
  r.reserve(roots.size());
  for (const std::string& root : roots) r.emplace_back(root);
  o.push_back("roots", std::move(r));
  o.push_back("granted_at", granted_at);
  o.push_back("workdir", workdir ? json::Value(*workdir) : json::Value());
  if (last_active_at) o.push_back("last_active_at", *last_active_at);
  if (dead) o.push_back("dead", *dead);
  return o;
}

}  // namespace local_exec

namespace grants {

std::string key_grant(std::string_view session_id) {
  std::string key(kGrantPrefix);
  key.append(session_id);
  return key;
}

// The inverse of key_grant: strips the prefix, skips keys of other kinds and keeps the order of
// the input.
std::vector<std::string> session_ids(const std::vector<std::string>& keys) {
  std::vector<std::string> ids;
  ids.reserve(keys.size());
  for (const std::string& key : keys) {
    if (key.starts_with(kGrantPrefix)) ids.push_back(key.substr(kGrantPrefix.size()));
  }
  return ids;
}

}  // namespace grants
