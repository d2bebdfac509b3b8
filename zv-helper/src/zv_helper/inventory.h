// Inventory items by key: the keyed map of a scan, the delta between two reports, where a
// reported source lives on this computer, and which folders a file watch covers.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "local_exec/exec/archive_resolver.h"
#include "zv_discovery/inventory_item.h"
#include "zv_discovery/item_key.h"
#include "zv_discovery/manifest.h"
#include "zv_discovery/scan.h"

namespace zv_helper::inventory {

using zv_discovery::InventoryItem;
using zv_discovery::ItemKey;
using zv_discovery::ScanRoots;

using Keyed = std::map<ItemKey, InventoryItem>;

struct Delta {
  std::vector<InventoryItem> changed;  // new or different, in key order
  std::vector<ItemKey> removed;        // in the base and gone now, in key order
};

// (scope, source root) of one item.
struct SourceEntry {
  std::string scope;
  std::string source_root;
};

struct WatchRoot {
  std::filesystem::path folder;
  bool recursive = false;
};

ItemKey key_of(const InventoryItem& item);
// A later item of the same key replaces an earlier one.
Keyed keyed(const std::vector<InventoryItem>& items);
Delta delta(const Keyed& base, const Keyed& current);

// The local folder of the first entry with this source root that resolves: user entries for
// anyone, project entries only for an anchor inside that project's copy, and then with the
// copy's root as the folder the item must lie in.
std::optional<local_exec::ArchiveSource> resolve_item(const ScanRoots& roots, const std::vector<SourceEntry>& entries,
                                                      const std::string& source_root,
                                                      const std::optional<std::filesystem::path>& anchor);

// The folders the discovery rules look in, user rules under the home folder and project rules
// under each copy, in rule order, each folder once (the first flag wins).
std::vector<WatchRoot> watch_roots(const std::vector<zv_discovery::manifest::NamedRules>& families,
                                   const ScanRoots& roots);

}  // namespace zv_helper::inventory
