// Writers of the harness model list.

#include "harness/models_result.h"

namespace harness {

// Turns a harness's model list into JSON. ModelsResult writes its fixed keys and hands the models
// to list_to_value, while each model writes its id and then just the attributes that are set. A
// missing key therefore means unset, whereas a false flag or an empty effort list still appears.
json::Value HarnessModel::serialize() const {
  json::Object o;
  o.push_back("id", id);
  if (display_name) o.push_back("display_name", *display_name);
  if (description) o.push_back("description", *description);
  if (is_default) o.push_back("default", *is_default);
  if (resolved) o.push_back("resolved", *resolved);
  if (label) o.push_back("label", *label);
  if (supported_efforts) {
    json::Array efforts(supported_efforts->begin(), supported_efforts->end());
    o.push_back("supported_efforts", std::move(efforts));
  }
  if (default_effort) o.push_back("default_effort", *default_effort);
  return o;
}

json::Value HarnessModel::list_to_value(const std::vector<HarnessModel>& list) {
  return json::list_of(list);
}

json::Value ModelsResult::serialize() const {
  json::Object o;
  o.reserve(4);
  o.push_back("kind", std::string(name(kind)));
  o.push_back("models", HarnessModel::list_to_value(models));
  // The cast names one integer type on every platform, since std::int64_t may be long or long
  // long.
  o.push_back("fetched_at", static_cast<long long>(fetched_at));
  o.push_back("cached", cached);
  return o;
}

}  // namespace harness
