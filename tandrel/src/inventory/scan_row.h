// One row of the inventory scan result that the desktop receives ("inventory.scan_results").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zv_discovery/inventory_item.h"
#include "zv_discovery/item_key.h"
#include "json/value.h"

namespace inventory {

using zv_discovery::ItemKey;
using zv_discovery::Shadow;

// Three ways of writing nothing meet here: "size" as null, "description" and "fingerprint"
// left out, an empty "shadowed_by" left out.
struct ScanRow {
  ItemKey key;  // written as four keys of the row, not as a nested object
  std::string source_root;
  std::string path;
  std::string origin;
  std::optional<std::uint64_t> size;
  std::optional<std::string> description;
  bool has_hooks = false;
  bool has_plaintext_secret = false;
  bool reported = false;
  bool selected = false;
  std::optional<std::string> fingerprint;
  std::vector<Shadow> shadowed_by;

  json::Value serialize() const;
  // The rows in the order given.
  static json::Value list_to_value(const std::vector<ScanRow>& rows);
};

}  // namespace inventory
