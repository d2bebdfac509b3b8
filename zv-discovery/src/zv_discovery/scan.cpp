// The scan's own wildcard matcher ("*", "**" bounded by depth, literal components), the
// broken-link tally, dedupe of the same content found twice, and source roots back to paths.

#include "zv_discovery/scan.h"

#include <algorithm>
#include <system_error>
#include <tuple>

#include "unicode/text.h"
#include "zv_discovery/json_file.h"
#include "zv_discovery/parsers.h"

namespace zv_discovery {
namespace fs = std::filesystem;

// Runs discovery from rules to a folded inventory. For each family, scan applies the user rules to
// the home folder and the project rules to each project copy; Matcher turns a rule into files, and
// the parser registered under the rule's parse name turns each file into hits. Broken links met on
// the way are tallied in a map shared with Matcher, and dedupe then folds the hits. In the other
// direction, scope_base and local_path lead from an item's scope and source root back to a path.
Registry Registry::with_defaults() {
  Registry r;
  r.parsers.emplace("skill_frontmatter", parsers::skill_frontmatter);
  r.parsers.emplace("claude_plugins", parsers::claude_plugins);
  r.parsers.emplace("mcp_servers", parsers::mcp_servers);
  return r;
}

namespace scan {
namespace {

// The components of `path` below `base`, compared component by component; nothing outside.
std::optional<std::vector<std::string>> below(const fs::path& base, const fs::path& path) {
  auto b = base.begin(), p = path.begin();
  // Comparing whole components keeps "/home/u2" from counting as below "/home/u". The comparison
  // is on the text of the paths alone: links and ".." are not resolved.
  for (; b != base.end(); ++b, ++p) {
    // The base "/home/u/" ends in an empty component, which would otherwise be compared with a
    // real name and fail the match.
    if (b->empty() && std::next(b) == base.end()) break;  // a trailing "/" of the base
    if (p == path.end() || *b != *p) return std::nullopt;
  }
  std::vector<std::string> rest;
  for (; p != path.end(); ++p)
    if (!p->empty()) rest.push_back(unicode::utf8_lossy(p->native()));
  return rest;
}

// The prefix brings its own slash: base "/home/u", prefix "~/" and path "/home/u/x/a" give
// "~/x/a". The base itself gives the bare prefix.
std::optional<std::string> source_root(const fs::path& base, std::string_view prefix, const fs::path& path) {
  auto rest = below(base, path);
  if (!rest) return std::nullopt;
  std::string out(prefix);
  for (std::size_t i = 0; i < rest->size(); ++i) {
    if (i) out.push_back('/');
    out += (*rest)[i];
  }
  return out;
}

// Follows links, so a link whose target is gone counts as missing; an error gives false instead of
// an exception.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Holds the tally by reference, so the map must outlive the matcher.
class Matcher {
 public:
  explicit Matcher(std::map<fs::path, std::size_t>& broken) : broken_(broken) {}

  std::vector<fs::path> candidates(const fs::path& base, const manifest::DiscoveryRule& rule) {
    if (rule.glob) {
      std::string_view glob = *rule.glob;
      if (glob.starts_with("~/")) glob.remove_prefix(2);
      std::vector<std::string_view> parts;
      for (std::size_t pos = 0;;) {
        std::size_t slash = glob.find('/', pos);
        // At the last component slash is npos, and substr limits the oversized count to the rest
        // of the string.
        parts.push_back(glob.substr(pos, slash - pos));
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
      }
      std::vector<fs::path> current{base};
      for (std::size_t i = 0; i < parts.size(); ++i) {
        std::vector<fs::path> next;
        for (const fs::path& c : current) {
          // Only a component that is exactly "*" or "**" is a wildcard; "a*" is looked up as a
          // literal name.
          if (parts[i] == "*") {
            auto listed = list(c);
            next.insert(next.end(), listed.begin(), listed.end());
          } else if (parts[i] == "**") {
            std::optional<std::string_view> after;
            if (i + 1 < parts.size()) after = parts[i + 1];
            // An absent depth or 0 becomes 1, and 9 becomes 6, so the walk is always bounded.
            std::uint32_t d = std::clamp<std::uint32_t>(rule.max_depth.value_or(1), 1, 6);
            walk(c, d, after, next);
          } else if (fs::path p = c / std::string(parts[i]); path_exists(p)) {
            next.push_back(std::move(p));
          }
        }
        current = std::move(next);
      }
      std::erase_if(current, [](const fs::path& p) { return !is_file(p); });
      return current;
    }
    if (rule.path) {
      std::string_view path = *rule.path;
      if (path.starts_with("~/")) path.remove_prefix(2);
      fs::path p = base / std::string(path);
      if (is_file(p)) return {p};
    }
    return {};
  }

 private:
  // Visible entries in byte order of their names; broken links are counted, not listed.
  std::vector<fs::path> list(const fs::path& dir) {
    std::vector<fs::path> kept;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      // Hidden names are skipped only under wildcards; a literal component such as ".x" goes
      // through path_exists and still matches.
      if (p.filename().native().starts_with('.')) continue;
      std::error_code lec;
      if (it->is_symlink(lec) && !lec && !path_exists(p)) {
        ++broken_[dir];
        continue;
      }
      kept.push_back(p);
    }
    // Directory order is unspecified. Sorting gives a repeatable hit order, on which dedupe
    // depends when it keeps the first of several.
    std::sort(kept.begin(), kept.end(), [](const fs::path& a, const fs::path& b) {
      return a.filename().native() < b.filename().native();
    });
    return kept;
  }

  // One to `d` levels of folders below `dir`, depth first; a folder that already holds the
  // literal component after "**" is a leaf.
  void walk(const fs::path& dir, std::uint32_t d, std::optional<std::string_view> after, std::vector<fs::path>& out) {
    // The depth counts levels below dir: with 2, "x" and "x/y" are added but "x/y/z" is not. The
    // starting folder itself is never added.
    if (d == 0) return;
    for (const fs::path& e : list(dir)) {
      if (!is_dir(e) || e.filename() == "node_modules") continue;
      out.push_back(e);
      if (after && after->find('*') == std::string_view::npos && path_exists(e / std::string(*after))) continue;
      walk(e, d - 1, after, out);
    }
  }

  std::map<fs::path, std::size_t>& broken_;
};

void apply_rules(const std::vector<manifest::DiscoveryRule>& rules, const std::string& family, const fs::path& base,
                 const std::string& prefix, const std::string& scope, const Registry& registry,
                 const zv_redact::Redactor& redactor, digest::FileDigests* digests, Matcher& matcher,
                 std::vector<Scanned>& hits) {
  SourceRootFn root_of = [base, prefix](const fs::path& p) { return source_root(base, prefix, p); };
  std::optional<fs::path> within;
  // Only project scopes pass their base on as the bound for reads; for the user scope it stays
  // empty.
  if (scope != "user") within = base;
  for (const manifest::DiscoveryRule& rule : rules) {
    auto parser = registry.parsers.find(rule.parse);
    if (parser == registry.parsers.end()) continue;
    for (const fs::path& file : matcher.candidates(base, rule)) {
      Hit hit{family, rule.kind, scope, file, root_of(file).value_or(""), root_of, &redactor, rule.pointer, within,
              digests};
      auto found = parser->second(hit);
      for (Scanned& s : found) hits.push_back(std::move(s));
    }
  }
}

std::string broken_label(const ScanRoots& roots, const fs::path& dir) {
  // Home is tried first, so a project folder lying under it is labelled from "~/".
  if (auto rel = source_root(roots.home, "~/", dir)) return *rel;
  for (const ProjectReplica& p : roots.projects)
    if (auto rel = source_root(p.root, "", dir)) return *rel;
  return "?";
}

// The member of a group kept for one family: the first that is not a link, else the first.
const Scanned* pick(const std::vector<const Scanned*>& members, std::string_view family) {
  const Scanned* first = nullptr;
  for (const Scanned* m : members) {
    if (m->item.key.family != family) continue;
    if (!m->linked) return m;
    if (!first) first = m;
  }
  return first;
}

}  // namespace

ScanOutput scan(const std::vector<manifest::NamedRules>& families, const ScanRoots& roots, const Registry& registry,
                digest::FileDigests* digests) {
  zv_redact::Redactor redactor;
  std::map<fs::path, std::size_t> broken;
  Matcher matcher(broken);
  ScanOutput out;
  for (const manifest::NamedRules& s : families) {
    apply_rules(s.rules.user, s.name, roots.home, "~/", "user", registry, redactor, digests, matcher, out.hits);
    for (const ProjectReplica& p : roots.projects)
      apply_rules(s.rules.project, s.name, p.root, "", "project:" + p.replica_id, registry, redactor, digests,
                  matcher, out.hits);
  }
  // Comes after the last rule of the last root, because the cache then keeps only files met in
  // this scan.
  if (digests) digests->end_scan();
  out.items = dedupe(out.hits);
  std::map<std::string, std::size_t> labelled;
  // Project labels carry no project name, so the same relative folder in two copies outside home
  // shares one label and the counts add up.
  for (const auto& [dir, n] : broken) labelled[broken_label(roots, dir)] += n;
  out.broken_links.assign(labelled.begin(), labelled.end());
  return out;
}

std::vector<InventoryItem> dedupe(const std::vector<Scanned>& hits) {
  using GroupKey = std::tuple<std::string, std::string, std::string>;
  std::map<GroupKey, std::size_t> group_of;
  // The groups point into hits, which must stay unchanged until the kept items are copied at the
  // end.
  std::vector<std::vector<const Scanned*>> groups;
  std::vector<const Scanned*> passing;
  for (const Scanned& h : hits) {
    const InventoryItem& it = h.item;
    if ((it.key.kind != "skill" && it.key.kind != "plugin") || !it.real_digest) {
      passing.push_back(&h);
      continue;
    }
    // The name is not part of the group, so equal content under two names falls together, while
    // user and project scopes stay apart. The stored value is the index the new group gets from
    // the append that follows.
    auto [pos, fresh] = group_of.try_emplace(GroupKey{it.key.kind, it.key.scope, *it.real_digest}, groups.size());
    if (fresh) groups.emplace_back();
    groups[pos->second].push_back(&h);
  }
  std::vector<const Scanned*> kept;
  for (const auto& members : groups) {
    bool has_agents = std::any_of(members.begin(), members.end(),
                                  [](const Scanned* m) { return m->item.key.family == "agents"; });
    if (has_agents) {
      // Copies in agents, claude_code and opencode leave just the agents one; without it, one copy
      // each of claude_code and opencode would be kept.
      kept.push_back(pick(members, "agents"));
      continue;
    }
    std::vector<std::string_view> families;
    for (const Scanned* m : members)
      if (std::find(families.begin(), families.end(), m->item.key.family) == families.end())
        families.push_back(m->item.key.family);
    for (std::string_view f : families) kept.push_back(pick(members, f));
  }
  // Grouped items come first, so on an equal key they win over those passed through, and the
  // output order can differ from scan order.
  kept.insert(kept.end(), passing.begin(), passing.end());
  std::vector<InventoryItem> out;
  std::map<ItemKey, bool> taken;
  for (const Scanned* s : kept)
    if (taken.try_emplace(s->item.key, true).second) out.push_back(s->item);
  return out;
}

std::optional<fs::path> scope_base(const ScanRoots& roots, std::string_view scope) {
  if (scope == "user") return roots.home;
  if (!scope.starts_with("project:")) return std::nullopt;
  const std::string_view id = scope.substr(8);
  auto p = std::find_if(roots.projects.begin(), roots.projects.end(),
                        [&](const ProjectReplica& r) { return r.replica_id == id; });
  if (p == roots.projects.end()) return std::nullopt;
  return p->root;
}

std::optional<fs::path> local_path(const ScanRoots& roots, std::string_view scope, std::string_view source_root) {
  if (source_root.find('#') != std::string_view::npos || source_root.starts_with('/') ||
      source_root.find('\\') != std::string_view::npos)
    return std::nullopt;
  // The "~/" prefix and the user scope must go together; either one without the other gives
  // nothing.
  if (source_root.starts_with("~/") != (scope == "user")) return std::nullopt;
  if (scope == "user") source_root.remove_prefix(2);
  auto found = scope_base(roots, scope);
  if (!found) return std::nullopt;
  fs::path base = std::move(*found);
  for (std::size_t pos = 0;;) {
    std::size_t slash = source_root.find('/', pos);
    std::string_view seg = source_root.substr(pos, slash - pos);
    // Refuses an empty root, a doubled or trailing slash, and dot segments, so the result cannot
    // climb out of the base by its text.
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    base /= std::string(seg);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return base;
}

}  // namespace scan
}  // namespace zv_discovery
