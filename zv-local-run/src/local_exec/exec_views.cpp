// Writers of the local exec preparation and status views.

#include "local_exec/exec_views.h"

namespace local_exec {
namespace {

using json::or_null;

// Turns the prepare and status records into JSON objects whose keys follow the order of the
// push_back calls. Optional strings go through or_null so that their keys stay present, with one
// conditional exception, and root lists go through this helper, which keeps both views alike.
json::Value strings(const std::vector<std::string>& list) {
  return json::Array(list.begin(), list.end());
}

}  // namespace

json::Value PrepareView::serialize() const {
  json::Object o;
  // Room for all thirteen keys; without needs_folder_reason the object ends up with twelve.
  o.reserve(13);
  o.push_back("session_id", session_id);
  o.push_back("project_id", or_null(project_id));
  o.push_back("standalone", standalone);
  o.push_back("roots", strings(roots));
  o.push_back("machine_roots", strings(machine_roots));
  // An absent scope still writes its key, with a default json::Value in place of the word.
  o.push_back("granted_scope",
              granted_scope ? json::Value(std::string(to_word(*granted_scope))) : json::Value());
  o.push_back("granted", granted);
  o.push_back("policy_known", policy_known);
  o.push_back("needs_folder", needs_folder);
  if (needs_folder_reason) o.push_back("needs_folder_reason", *needs_folder_reason);
  o.push_back("device_id", or_null(device_id));
  o.push_back("exec_here", exec_here);
  o.push_back("sends_claude_md", sends_claude_md);
  return o;
}

json::Value SessionStatus::serialize() const {
  json::Object o;
  o.reserve(8);
  o.push_back("session_id", session_id);
  o.push_back("scope", std::string(to_word(scope)));
  o.push_back("state", std::string(to_word(state)));
  o.push_back("reason", or_null(reason));
  o.push_back("roots", strings(roots));
  o.push_back("running", running);
  o.push_back("background", background);
  o.push_back("requests", LogEntry::list_to_value(requests));
  return o;
}

json::Value SessionStatus::list_to_value(const std::vector<SessionStatus>& list) {
  return json::list_of(list);
}

}  // namespace local_exec
