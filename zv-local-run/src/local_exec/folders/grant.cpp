// Reader and writer of the stored grant, and the grant keys of the store.

#include "local_exec/folders/grant.h"

#include "json/object_builder.h"
#include "json/parse.h"
#include "json/refusal.h"
#include "json/write.h"

namespace local_exec {
namespace {

// In the array form "project_id" holds a place of its own: it may be null but not missing, so
// a one-element array is short at position 1. The field table treats the key as optional in
// both forms and reports the next required position instead; both refusals stop at the same
// closing bracket, so only the number differs.
void fix_short_array(std::string_view text, json::ReadError& e) {
  static const std::string kAtThree =
      json::invalid_length(3, json::struct_with_elements("Grant", 8));
  if (e.message != kAtThree) return;
  auto v = json::parse(text);
  if (v && v->is_array() && v->as_array().size() == 1) {
    e.message = json::invalid_length(1, json::struct_with_elements("Grant", 8));
  }
}

}  // namespace

std::string_view to_word(Scope scope) { return json::word(scope); }

json::Value to_value(Scope scope) { return json::Value(to_word(scope)); }

std::expected<Grant, json::ReadError> Grant::from_json_text(std::string_view text) {
  auto g = json::read_text_detailed<Grant>(text);
  if (!g) fix_short_array(text, g.error());
  return g;
}

json::Value Grant::to_value() const {
  return json::ObjectBuilder(8)
      .add("session_id", session_id)
      .add_or_null("project_id", project_id)
      .add("scope", scope)
      .add("roots", roots)
      .add("granted_at", granted_at)
      .add_or_null("workdir", workdir)
      .add_or_omit("last_active_at", last_active_at)
      .add_or_omit("dead", dead)
      .take();
}

std::string Grant::serialize() const { return json::to_string(to_value()); }

}  // namespace local_exec

namespace grants {

std::string key_grant(std::string_view session_id) {
  std::string key(kGrantPrefix);
  key.append(session_id);
  return key;
}

std::vector<std::string> session_ids(const std::vector<std::string>& keys) {
  std::vector<std::string> ids;
  ids.reserve(keys.size());
  for (const std::string& key : keys) {
    if (key.starts_with(kGrantPrefix)) ids.push_back(key.substr(kGrantPrefix.size()));
  }
  return ids;
}

}  // namespace grants
