// Writer of a skipped path.

#include "sync/skipped_path.h"

namespace sync_skipped {

// Turns skipped paths into records of a JSON body: put_field walks the list, and to_value writes
// each path with the word to_word gives its reason.
std::string_view to_word(SkipReason reason) {
  switch (reason) {
    case SkipReason::WindowsInvalidName: return "windows_invalid_name";
    case SkipReason::CaseCollision: return "case_collision";
  }
  // Reached only by a value outside the enumerators, which would otherwise run off the end.
  return "windows_invalid_name";
}

json::Value SkippedPath::to_value() const {
  json::Object o;
  o.reserve(2);
  o.push_back("path", path);
  o.push_back("reason", json::Value(to_word(reason)));
  return o;
}

void put_field(json::Value& body, const std::optional<std::vector<SkippedPath>>& list) {
  json::Object* o = body.if_object();
  if (!list || !o) return;
  json::Array a;
  a.reserve(list->size());
  for (const SkippedPath& p : *list) a.push_back(p.to_value());
  o->set("skipped_paths", std::move(a));
}

}  // namespace sync_skipped
