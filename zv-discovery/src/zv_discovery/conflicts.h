// Skill families of each harness and the skills it never sees because a preferred family
// holds one of the same name in the same scope.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zv_discovery/inventory_item.h"

namespace zv_discovery::conflicts {

struct HarnessFamilies {
  std::string harness;
  std::vector<std::string> families;  // priority order

  friend bool operator==(const HarnessFamilies&, const HarnessFamilies&) = default;
};

std::optional<HarnessFamilies> families_from_manifest(std::string_view text);
// The six harnesses of the built-in manifests, in table order.
std::vector<HarnessFamilies> builtin_harness_families();

// Position in `items` to the shadows of that item; items never hidden have no entry.
std::map<std::size_t, std::vector<Shadow>> skill_shadows(const std::vector<const InventoryItem*>& items,
                                                        const std::vector<HarnessFamilies>& harnesses);

}  // namespace zv_discovery::conflicts
