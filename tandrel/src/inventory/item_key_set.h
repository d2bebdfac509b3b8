// Sets of inventory item keys and the stored text of a selection, plus the key held by a row
// of a project's replica listing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zv_discovery/item_key.h"
#include "json/value.h"

namespace inventory {

using zv_discovery::ItemKey;

// Sorted by family, kind, scope, then name (bytes compared as unsigned), each key held once.
std::vector<ItemKey> sorted_list(std::vector<ItemKey> keys);

// The stored selection: compact [{"family":…,"kind":…,"scope":…,"name":…},…] in list order.
std::string list_to_json_text(const std::vector<ItemKey>& keys);

// The key under a row's "item", or none when it is missing, null, of another kind or not a key.
std::optional<ItemKey> from_item_field(const json::Value& row);

}  // namespace inventory
