// Reader and writer of the stored discovery cursor.

#include "local_exec/discovery/discovery_cursor.h"

#include "json/object_builder.h"
#include "json/write.h"

namespace discovery {

// Writes the saved discovery state as nested JSON, Saved over View over Src, and reads it back
// through the records declared in the header. Those records require only rev, so text without a
// view or without roles still reads, with empty ones.
json::Value Src::serialize() const {
  return json::ObjectBuilder(4)
      .add_or_omit("state", state)
      .add_or_omit("project_id", project_id)
      .add_or_omit("updated_at", updated_at)
      .add_nonempty("roles", roles)
      .take();
}

json::Value View::serialize() const {
  return json::ObjectBuilder(2).add("session", session).add("lease", lease).take();
}

std::expected<Saved, json::ReadError> Saved::from_json_text(std::string_view text) {
  return json::read_text_detailed<Saved>(text);
}

std::string Saved::serialize() const {
  return json::to_string(json::ObjectBuilder(2).add("rev", rev).add("view", view).take());
}

}  // namespace discovery
