// Writer and readers of inventory item keys.

#include "zv_discovery/item_key.h"

#include "json/record.h"

namespace zv_discovery {

// Writes a key as an object with four members and reads keys back through the json_record
// description in the header. Reading names no member here, so a renamed or added field must change
// in both the record and this writer, or written keys no longer read.
json::Value ItemKey::serialize() const {
  json::Object o;
  o.reserve(4);
  o.push_back("family", family);
  o.push_back("kind", kind);
  o.push_back("scope", scope);
  o.push_back("name", name);
  return o;
}

json::Value ItemKey::list_to_value(const std::vector<ItemKey>& list) {
  return json::list_of(list);
}

std::expected<ItemKey, std::string> ItemKey::deserialize(const json::Value& v) {
  return json::read<ItemKey>(v);
}

std::expected<std::vector<ItemKey>, std::string> ItemKey::list_value(const json::Value& v) {
  return json::read<std::vector<ItemKey>>(v);
}

std::expected<std::vector<ItemKey>, std::string> ItemKey::list_from_text(std::string_view text) {
  return json::read_text<std::vector<ItemKey>>(text);
}

}  // namespace zv_discovery
