// The skill, plugin and MCP parsers: each turns one found file into inventory items with
// digests; skills carry their SKILL.md format issues, MCP servers a value-free summary.

#include "zv_discovery/parsers.h"

#include <algorithm>
#include <system_error>

#include "unicode/text.h"
#include "zv_discovery/digest.h"
#include "zv_discovery/frontmatter.h"
#include "zv_discovery/json_file.h"
#include "zv_discovery/mcp.h"
#include "zv_discovery/text_cut.h"

namespace zv_discovery::parsers {
namespace fs = std::filesystem;

namespace {

// Builds inventory items from one Hit at a time. Each parser reads its file, makes the item key
// with base_item, and adds a digest of the record itself: the SKILL.md bytes or the canonical JSON
// of an entry. The separate real_digest stands for the installed content where a folder tree can
// be digested, and it is what dedupe in scan.cpp groups skills and plugins by. Input that cannot
// be read or has the wrong shape ends in an empty result or a skipped entry.
InventoryItem base_item(const Hit& hit, std::string_view name) {
  InventoryItem item;
  item.key = {hit.family, hit.kind, hit.scope, cut_chars(name, kNameChars)};
  return item;
}

std::string hashed(std::string_view bytes) { return "sha256:" + digest::sha256_hex(bytes); }

void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Appends without clearing, so two calls on the same vector merge the keys of two files. A missing
// document, a missing member or a member that is not an object adds nothing.
void keys_of(const std::optional<json::Value>& doc, std::string_view member, std::vector<std::string>& out) {
  if (!doc) return;
  const json::Value* v = doc->find(member);
  if (const json::Object* o = v ? v->if_object() : nullptr)
    for (const auto& m : *o) out.push_back(m.first);
}

std::vector<std::string> skill_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // An error from opening or advancing ends the loop, and the names gathered so far are still
  // returned.
  for (; !ec && it != end; it.increment(ec)) {
    if (is_file(it->path() / "SKILL.md")) names.push_back(unicode::utf8_lossy(it->path().filename().native()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The entry a plugin is reported from: the first without a scope, of a scope that is not
// text, or of the user scope.
const json::Value* user_entry(const json::Value& value) {
  auto acceptable = [](const json::Value& e) {
    if (!e.is_object()) return false;
    const json::Value* scope = e.find("scope");
    return !scope || !scope->is_string() || scope->as_string() == "user";
  };
  if (const json::Array* list = value.if_array()) {
    for (const json::Value& e : *list)
      if (acceptable(e)) return &e;
    return nullptr;
  }
  return acceptable(value) ? &value : nullptr;
}

}  // namespace

std::vector<Scanned> skill_frontmatter(const Hit& hit) {
  fs::path dir = hit.path.parent_path();
  std::string dir_name = unicode::utf8_lossy(dir.filename().native());
  if (dir.empty() || dir_name.empty()) return {};
  auto bytes = read_file(hit.path, kSkillFileBytes, hit.within);
  if (!bytes) return {};
  std::string text = unicode::utf8_lossy(*bytes);
  auto parsed = frontmatter::parse_skill(dir_name, text);
  // Only a folder that maps to a source root gives an item; one outside the rule's base is dropped
  // here.
  auto root = hit.source_root_of ? hit.source_root_of(dir) : std::nullopt;
  if (!root) return {};

  Scanned out{base_item(hit, dir_name), dir, false};
  InventoryItem& item = out.item;
  item.source_root = cut_chars(*root, kSourceRootChars);
  item.digest = hashed(*bytes);
  // When the tree digest fails, real_digest stays unset and dedupe passes the skill through
  // ungrouped.
  if (auto tree = digest::tree_digest(dir, hit.digests)) item.real_digest = std::move(*tree);
  if (parsed.description) {
    // Masking comes before the cut, since a secret cut in half might no longer be recognised by
    // the redactor.
    std::string masked = hit.redactor ? hit.redactor->redact_str(*parsed.description) : *parsed.description;
    item.description = cut_chars(masked, kDescriptionChars);
  }
  item.version = std::move(parsed.version);
  item.format_issues = std::move(parsed.issues);
  std::error_code ec;
  // symlink_status looks at the link itself, not its target; pick later prefers a copy whose
  // folder is not a link.
  out.linked = fs::symlink_status(dir, ec).type() == fs::file_type::symlink && !ec;
  return {std::move(out)};
}

std::vector<Scanned> claude_plugins(const Hit& hit) {
  auto doc = read_json_file(hit.path, hit.within);
  const json::Value* plugins = doc ? doc->find("plugins") : nullptr;
  if (!plugins || !plugins->is_object()) return {};
  std::vector<Scanned> out;
  for (const auto& [key, value] : plugins->as_object()) {
    // The entry points into doc, which therefore has to live until the loop ends.
    const json::Value* entry = user_entry(value);
    if (!entry) continue;
    Scanned s{base_item(hit, key), hit.path, false};
    InventoryItem& item = s.item;
    item.digest = hashed(digest::canonical_json(*entry));
    const json::Value* install = entry->find("installPath");
    const std::string* install_path = install ? install->if_string() : nullptr;
    std::optional<std::string> root;
    if (install_path && hit.source_root_of) root = hit.source_root_of(fs::path(*install_path));
    // An install folder outside the base, or none at all, falls back to a place inside the record:
    // source root "~/p.json" and key "fmt" give "~/p.json#/plugins/fmt". The "#" makes local_path
    // refuse it as a folder.
    item.source_root = cut_chars(root ? *root : hit.source_root + "#/plugins/" + escape_token(key), kSourceRootChars);
    if (const json::Value* version = entry->find("version"); version && version->is_string())
      item.version = version->as_string();
    if (install_path) s.path = *install_path;
    if (install_path && is_dir(*install_path)) {
      fs::path dir(*install_path);
      auto plugin_json = read_json_file(dir / ".claude-plugin" / "plugin.json", hit.within);
      std::vector<std::string> servers, hooks;
      keys_of(plugin_json, "mcpServers", servers);
      keys_of(read_json_file(dir / ".mcp.json", hit.within), "mcpServers", servers);
      // A server may be declared in both files, so the merged list is sorted and stripped of
      // repeats before it joins the skill names.
      sort_unique(servers);
      keys_of(read_json_file(dir / "hooks" / "hooks.json", hit.within), "hooks", hooks);
      keys_of(plugin_json, "hooks", hooks);
      sort_unique(hooks);
      item.components = skill_names(dir / "skills");
      item.components.insert(item.components.end(), servers.begin(), servers.end());
      item.hooks = std::move(hooks);
      item.has_hooks = !item.hooks.empty();
      if (auto tree = digest::tree_digest(dir, hit.digests)) item.real_digest = std::move(*tree);
    }
    // Without a tree digest the entry's own digest takes its place, so a plugin always has a value
    // to be grouped by.
    if (!item.real_digest) item.real_digest = item.digest;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<Scanned> mcp_servers(const Hit& hit) {
  auto doc = read_json_file(hit.path, hit.within);
  if (!doc) return {};
  std::string_view pointer = hit.pointer ? std::string_view(*hit.pointer) : std::string_view();
  const json::Value* target = pointer_lookup(*doc, pointer);
  if (!target || !target->is_object()) return {};
  std::vector<Scanned> out;
  for (const auto& [name, config] : target->as_object()) {
    if (!config.is_object()) continue;
    Scanned s{base_item(hit, name), hit.path, false};
    InventoryItem& item = s.item;
    // With pointer "/mcpServers" and server "git", a file at "~/c.json" gives
    // "~/c.json#/mcpServers/git", which tells apart servers of one file.
    item.source_root = cut_chars(hit.source_root + "#" + std::string(pointer) + "/" + escape_token(name), kSourceRootChars);
    item.digest = hashed(digest::canonical_json(config));
    item.real_digest = item.digest;
    auto summary = mcp::summarize(config);
    item.mcp_summary = std::move(summary.summary);
    item.has_plaintext_secret = summary.has_plaintext_secret;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace zv_discovery::parsers
