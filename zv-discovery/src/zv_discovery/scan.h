// The discovery scan: every manifest rule applied in the home folder and in each project copy,
// the files found handed to their parsers, and the hits folded into one inventory list.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zv_discovery/file_digests.h"
#include "zv_discovery/hit.h"
#include "zv_discovery/manifest.h"

namespace zv_discovery {

using ParseFn = std::function<std::vector<Scanned>(const Hit&)>;

struct Registry {
  std::map<std::string, ParseFn> parsers;
  // "skill_frontmatter", "claude_plugins" and "mcp_servers".
  static Registry with_defaults();
};

struct ProjectReplica {
  std::string replica_id;
  std::filesystem::path root;
};

struct ScanRoots {
  std::filesystem::path home;
  std::vector<ProjectReplica> projects;
};

struct ScanOutput {
  std::vector<InventoryItem> items;  // deduped
  std::vector<Scanned> hits;         // every parser result, in scan order
  std::vector<std::pair<std::string, std::size_t>> broken_links;  // (folder label, count) by label
};

namespace scan {

// Blocking file-system work; never fails. Run it off the runtime's worker threads. With
// `digests`, files unchanged since an earlier scan through it are not read again, and it keeps
// only what this scan met.
ScanOutput scan(const std::vector<manifest::NamedRules>& families, const ScanRoots& roots, const Registry& registry,
                digest::FileDigests* digests = nullptr);

// The same content under several folders listed once per family, or once when one copy is
// of the "agents" family; then one item per key.
std::vector<InventoryItem> dedupe(const std::vector<Scanned>& hits);

// The folder of a scope: the home folder for "user", a project copy's root for its scope.
std::optional<std::filesystem::path> scope_base(const ScanRoots& roots, std::string_view scope);
// The local path of an item, or nothing for in-file items, unknown scopes and unsafe roots.
std::optional<std::filesystem::path> local_path(const ScanRoots& roots, std::string_view scope,
                                                std::string_view source_root);

}  // namespace scan
}  // namespace zv_discovery
