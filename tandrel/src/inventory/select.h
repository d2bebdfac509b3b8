// The selection's pure steps and the scan rows the desktop sees: which server items count as
// present, adding and removing keys, what a report sends, directory sizes and shadowed skills.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/inventory.h"
#include "inventory/scan_row.h"

namespace inventory::select {

std::string key_selected(std::string_view machine_id);
std::string key_deselected(std::string_view machine_id);

// The keys of the answer's "items" that are "present" for this machine (members that are not
// strings do not filter).
std::set<ItemKey> present_keys(const json::Value& answer, std::string_view machine_id);

// Adds the found keys of `add`, removes `remove`; the keys of `add` that were not found.
std::vector<ItemKey> apply_selection(std::set<ItemKey>& selected, const FoundMap& found,
                                     const std::vector<ItemKey>& add, const std::vector<ItemKey>& remove);

// The selected found items, at most `limit` of them: the user's own items first, then the
// projects', each in key order, so that what a project holds never pushes the user's out.
Keyed to_report(const FoundMap& found, const std::set<ItemKey>& selected, std::size_t limit);

// Regular files only, links never followed, at most `file_limit` files counted.
std::uint64_t dir_size(const std::filesystem::path& path, std::size_t file_limit);

// One row per found item in key order, with the shadows among the selected rows.
std::vector<ScanRow> scan_rows(const FoundMap& found, const Keyed& reported, const std::set<ItemKey>& selected);

}  // namespace inventory::select

namespace inventory::projects {

std::set<ItemKey> load_deselected(store::SharedStore& store, std::string_view machine_id);
std::string key_replica(std::string_view machine_id, std::string_view project_id);

}  // namespace inventory::projects
