// Writers of exec records, the exec status and the grant migration's policy patch.

#include "local_exec/records/exec_record.h"

namespace local_exec {
namespace {

json::Value string_list(const std::vector<std::string>& list) {
  json::Array a;
  a.reserve(list.size());
  for (const std::string& s : list) a.emplace_back(s);
  return a;
}

}  // namespace

// These words go into the record's "result" field. The switch has no default label, so a compiler
// that warns about unhandled enumerators can point here when one is added.
std::string_view to_word(ExecResult result) {
  switch (result) {
    case ExecResult::Ok: return "ok";
    case ExecResult::Failed: return "failed";
    case ExecResult::Running: return "running";
    case ExecResult::Timeout: return "timeout";
    case ExecResult::Cancelled: return "cancelled";
    case ExecResult::Interrupted: return "interrupted";
    case ExecResult::Denied: return "denied";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast; it is reported as
  // a failure.
  return "failed";
}

// Members are written in a fixed order, and 12 is the count when all the optional ones are
// present.
json::Value ExecRecord::serialize() const {
  json::Object o;
  o.reserve(12);
  o.push_back("record_id", record_id);
  o.push_back("session_id", session_id);
  o.push_back("request_id", request_id);
  o.push_back("op", op);
  o.push_back("channel_role", channel_role);
  o.push_back("summary", summary);
  if (cwd) o.push_back("cwd", *cwd);
  o.push_back("result", json::Value(to_word(result)));
  // Tests presence and not the value, so an exit code of 0 is still written.
  if (exit_code) o.push_back("exit_code", *exit_code);
  if (background) o.push_back("background", true);
  o.push_back("started_at", started_at);
  if (ended_at) o.push_back("ended_at", *ended_at);
  return o;
}

json::Value ExecStatus::serialize() const {
  json::Object o;
  o.reserve(2);
  o.push_back("exec_channels", json::Value::u64(exec_channels));
  o.push_back("background_processes", json::Value::u64(background_processes));
  return o;
}

// The roots are left out by emptiness alone, whatever the scope is; the other two members are
// written even at their defaults.
json::Value PolicyPatch::serialize() const {
  json::Object o;
  o.reserve(3);
  o.push_back("exec_enabled", exec_enabled);
  o.push_back("exec_scope", to_value(exec_scope));
  if (!exec_roots.empty()) o.push_back("exec_roots", string_list(exec_roots));
  return o;
}

}  // namespace local_exec
