// Key sets, the stored selection text and replica-row keys.

#include "inventory/item_key_set.h"

#include <algorithm>

#include "json/write.h"

namespace inventory {

// Orders keys and drops repeats, writes a list as JSON text, and reads the key out of a row. The
// writer keeps the order it is given, so equal sets give equal text only after sorted_list.
std::vector<ItemKey> sorted_list(std::vector<ItemKey> keys) {
  std::sort(keys.begin(), keys.end());
  // unique removes equal neighbours only, so it relies on the sort above: b, a, b becomes a, b, b
  // and then a, b.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

std::string list_to_json_text(const std::vector<ItemKey>& keys) {
  return json::to_string(ItemKey::list_to_value(keys));
}

std::optional<ItemKey> from_item_field(const json::Value& row) {
  const json::Value* item = row.find("item");
  if (item == nullptr || item->is_null()) return std::nullopt;
  auto key = ItemKey::deserialize(*item);
  if (!key) return std::nullopt;
  return std::move(*key);
}

}  // namespace inventory
