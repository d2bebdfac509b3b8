// How an inventory item key is read where the desktop names items ("add" and "remove" of
// "inventory.sync_selected"): four required strings, words not judged here.
#pragma once

#include "inventory/item_key.h"
#include "json/record.h"

namespace inventory {

inline auto json_record(json::tag<ItemKey>) {
  return json::record("ItemKey", json::required("family", &ItemKey::family),
                      json::required("kind", &ItemKey::kind),
                      json::required("scope", &ItemKey::scope),
                      json::required("name", &ItemKey::name));
}

}  // namespace inventory
