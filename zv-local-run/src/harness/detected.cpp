// Writer of the probed-harness view.

#include "harness/detected.h"

namespace harness {
namespace {

using json::or_null;

}  // namespace

// Turns probe results into the JSON that is sent out: the detect answer wraps the list, whose
// entries take the form built here. Missing optional values are written as null instead of being
// left out, so readers can count on the keys.
json::Value Detected::serialize() const {
  json::Object o;
  o.reserve(7);
  o.push_back("kind", std::string(name(kind)));
  o.push_back("path", or_null(path));
  o.push_back("version", or_null(version));
  o.push_back("status", std::string(name(status)));
  o.push_back("hostable", hostable);
  o.push_back("minVersion", or_null(min_version));
  o.push_back("installUrl", install_url);
  return o;
}

json::Value Detected::list_to_value(const std::vector<Detected>& list) {
  return json::list_of(list);
}

json::Value DetectResult::serialize() const {
  json::Object o;
  o.reserve(2);
  o.push_back("items", Detected::list_to_value(items));
  // An unset default becomes an empty json::Value, so "default" is present either way.
  o.push_back("default",
              default_kind ? json::Value(std::string(name(*default_kind))) : json::Value());
  return o;
}

}  // namespace harness
