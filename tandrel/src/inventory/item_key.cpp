// Writer of inventory item keys.

#include "inventory/item_key.h"

namespace inventory {

// Writes one key as an object with its four fields in a fixed order, and a list as an array in the
// list's own order, repeats included.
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
  json::Array a;
  a.reserve(list.size());
  for (const ItemKey& k : list) a.push_back(k.serialize());
  return a;
}

}  // namespace inventory
