// The identity of one inventory item (family, kind, scope, name): written where items are
// named by key, read from method params, the server's answers and the stored selection.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "json/value.h"

namespace zv_discovery {

struct ItemKey {
  std::string family;
  std::string kind;  // "skill", "plugin" or "mcp"
  std::string scope;
  std::string name;

  json::Value serialize() const;
  static json::Value list_to_value(const std::vector<ItemKey>& list);

  // By keys or by position ("family", "kind", "scope", "name"); the refusal text otherwise.
  static std::expected<ItemKey, std::string> deserialize(const json::Value& v);
  // A list of keys (method params, the server's "disabled" list): an array, each element read
  // as above; the first refused element refuses the list.
  static std::expected<std::vector<ItemKey>, std::string> list_value(const json::Value& v);
  // The stored selection: the same list read straight from its JSON text.
  static std::expected<std::vector<ItemKey>, std::string> list_from_text(std::string_view text);

  friend auto json_record(json::tag<ItemKey>) {
    return json::record("ItemKey", json::required("family", &ItemKey::family),
                        json::required("kind", &ItemKey::kind), json::required("scope", &ItemKey::scope),
                        json::required("name", &ItemKey::name));
  }

  friend bool operator==(const ItemKey&, const ItemKey&) = default;
  friend auto operator<=>(const ItemKey&, const ItemKey&) = default;
};

}  // namespace zv_discovery
