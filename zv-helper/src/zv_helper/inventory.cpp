// Keys, deltas, source resolution and watch roots of the inventory.

#include "zv_helper/inventory.h"

#include <algorithm>
#include <system_error>

namespace zv_helper::inventory {

namespace fs = std::filesystem;

namespace {

fs::path canonical_or(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

// Component by component: "/w/p/src" lies inside "/w/p", "/w/p2" does not.
bool inside(const fs::path& p, const fs::path& root) {
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri) {
    if (ri->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *ri) return false;
    ++pi;
  }
  return true;
}

// Equal folders whatever their doubled or trailing separators.
bool same_folder(const fs::path& a, const fs::path& b) {
  auto plain = [](const fs::path& p) {
    std::string s = p.lexically_normal().native();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  return plain(a) == plain(b);
}

void add_rule(std::vector<WatchRoot>& out, const zv_discovery::manifest::DiscoveryRule& rule, const fs::path& base) {
  std::string text;
  bool recursive = false;
  if (rule.glob) {
    text = *rule.glob;
    recursive = true;
  } else if (rule.path) {
    text = *rule.path;
  } else {
    return;
  }
  if (text.size() > 1 && text.starts_with("~/")) text.erase(0, 2);
  std::vector<std::string> pieces;
  for (std::size_t pos = 0;;) {
    std::size_t slash = text.find('/', pos);
    pieces.push_back(text.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  std::size_t keep = 0;
  if (recursive) {
    while (keep < pieces.size() && pieces[keep].find('*') == std::string::npos) ++keep;
  } else {
    keep = pieces.size() - 1;
  }
  std::string folder = base.native();
  for (std::size_t i = 0; i < keep; ++i) {
    if (folder.empty() || folder.back() != '/') folder += '/';
    folder += pieces[i];
  }
  fs::path f(folder);
  for (const auto& r : out) {
    if (same_folder(r.folder, f)) return;
  }
  out.push_back({std::move(f), recursive});
}

}  // namespace

ItemKey key_of(const InventoryItem& item) { return item.key; }

Keyed keyed(const std::vector<InventoryItem>& items) {
  Keyed out;
  for (const auto& item : items) out.insert_or_assign(key_of(item), item);
  return out;
}

Delta delta(const Keyed& base, const Keyed& current) {
  Delta d;
  for (const auto& [key, item] : current) {
    auto b = base.find(key);
    if (b == base.end() || !(b->second == item)) d.changed.push_back(item);
  }
  for (const auto& [key, item] : base) {
    if (!current.contains(key)) d.removed.push_back(key);
  }
  return d;
}

std::optional<local_exec::ArchiveSource> resolve_item(const ScanRoots& roots, const std::vector<SourceEntry>& entries,
                                                      const std::string& source_root,
                                                      const std::optional<fs::path>& anchor) {
  std::optional<fs::path> at;
  if (anchor) at = canonical_or(*anchor);
  for (const auto& e : entries) {
    if (e.source_root != source_root) continue;
    if (!e.scope.starts_with("project:")) {
      if (auto p = zv_discovery::scan::local_path(roots, e.scope, e.source_root)) return p;
      continue;
    }
    if (!at) continue;
    std::string_view id = std::string_view(e.scope).substr(8);
    auto replica = std::find_if(roots.projects.begin(), roots.projects.end(),
                                [&](const zv_discovery::ProjectReplica& r) { return r.replica_id == id; });
    if (replica == roots.projects.end()) continue;
    if (!inside(*at, canonical_or(replica->root))) continue;
    if (auto p = zv_discovery::scan::local_path(roots, e.scope, e.source_root)) {
      return local_exec::ArchiveSource(std::move(*p), replica->root);
    }
  }
  return std::nullopt;
}

std::vector<WatchRoot> watch_roots(const std::vector<zv_discovery::manifest::NamedRules>& families,
                                   const ScanRoots& roots) {
  std::vector<WatchRoot> out;
  for (const auto& family : families) {
    for (const auto& rule : family.rules.user) add_rule(out, rule, roots.home);
    for (const auto& project : roots.projects) {
      for (const auto& rule : family.rules.project) add_rule(out, rule, project.root);
    }
  }
  return out;
}

}  // namespace zv_helper::inventory
