// The identity of one inventory item (family, kind, scope, name): written where items are
// named by key, read from method params, the server's answers and the stored selection.
#pragma once

#include <string>
#include <vector>

#include "json/value.h"

namespace inventory {

struct ItemKey {
  std::string family;
  std::string kind;  // "skill", "plugin" or "mcp"
  std::string scope;
  std::string name;

  json::Value serialize() const;
  static json::Value list_to_value(const std::vector<ItemKey>& list);

  friend bool operator==(const ItemKey&, const ItemKey&) = default;
  friend auto operator<=>(const ItemKey&, const ItemKey&) = default;
};

}  // namespace inventory
