// Harness families from the manifests' capabilities, and shadowing: per harness, the member
// of a same-named group in the most preferred family wins ("agents" always first).

#include "zv_discovery/conflicts.h"

#include <algorithm>
#include <utility>

#include "json/parse.h"
#include "zv_discovery/manifest.h"

namespace zv_discovery::conflicts {

// Yields nullopt when the text does not parse or has no string "harness"; missing or mistyped
// capabilities are no failure and end in the fallback below.
std::optional<HarnessFamilies> families_from_manifest(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::nullopt;
  const json::Value* harness = doc->find("harness");
  if (!harness || !harness->is_string()) return std::nullopt;
  HarnessFamilies out{harness->as_string(), {}};
  const json::Value* caps = doc->find("capabilities");
  const json::Value* list = caps ? caps->find("skill_families") : nullptr;
  const json::Value* agents = caps ? caps->find("supports_agent_skills") : nullptr;
  // An array decides even when it is empty: the harness then has no families and takes no skill.
  // Entries that are not strings are dropped.
  if (list && list->is_array()) {
    for (const json::Value& f : list->as_array())
      if (f.is_string()) out.families.push_back(f.as_string());
  } else if (agents && agents->is_bool() && agents->as_bool()) {
    out.families = {"agents", out.harness};
  } else {
    out.families = {out.harness};
  }
  return out;
}

std::vector<HarnessFamilies> builtin_harness_families() {
  std::vector<HarnessFamilies> out;
  // A manifest that yields no families is skipped without a report, so the result can be shorter
  // than the manifest list.
  for (std::string_view text : manifest::builtin_manifests())
    if (auto f = families_from_manifest(text)) out.push_back(std::move(*f));
  return out;
}

std::map<std::size_t, std::vector<Shadow>> skill_shadows(const std::vector<const InventoryItem*>& items,
                                                        const std::vector<HarnessFamilies>& harnesses) {
  // Skills compete only within one scope and name. Positions are pushed in ascending order, which
  // later settles ties.
  std::map<std::pair<std::string, std::string>, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i]->key.kind == "skill") groups[{items[i]->key.scope, items[i]->key.name}].push_back(i);

  std::vector<const HarnessFamilies*> order;
  for (const HarnessFamilies& h : harnesses) order.push_back(&h);
  // Visiting harnesses by name keeps the harness list inside each Shadow in name order, whatever
  // order the caller passed.
  std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->harness < b->harness; });

  std::map<std::size_t, std::vector<Shadow>> out;
  for (const auto& [key, members] : groups) {
    if (members.size() < 2) continue;
    for (const HarnessFamilies* h : order) {
      std::vector<std::pair<std::size_t, std::size_t>> taking;  // (priority, position)
      for (std::size_t pos : members) {
        const std::string& family = items[pos]->key.family;
        // A harness that does not list the item's family never takes the item, so there it can
        // neither win nor be shadowed.
        auto at = std::find(h->families.begin(), h->families.end(), family);
        if (at == h->families.end()) continue;
        // The lowest number wins. With families {"x", "agents"}, an "x" skill gets 1 + 0 = 1 and
        // an "agents" skill gets 0, so "agents" wins although it is listed last.
        std::size_t priority = family == "agents" ? 0 : 1 + static_cast<std::size_t>(at - h->families.begin());
        taking.emplace_back(priority, pos);
      }
      if (taking.size() < 2) continue;
      // Stability matters: two members of the same family have equal priority, and the one earlier
      // in `items` wins.
      std::stable_sort(taking.begin(), taking.end(), [](auto& a, auto& b) { return a.first < b.first; });
      const InventoryItem& winner = *items[taking[0].second];
      for (std::size_t k = 1; k < taking.size(); ++k) {
        const InventoryItem& loser = *items[taking[k].second];
        // Equal content hides nothing. If either digest is absent the two count as different, and
        // the shadow is reported.
        if (winner.real_digest && loser.real_digest && *winner.real_digest == *loser.real_digest) continue;
        auto& shadows = out[taking[k].second];
        // Harnesses in which the same family and source root win share one Shadow; a different
        // winner adds another to the same loser.
        auto same = std::find_if(shadows.begin(), shadows.end(), [&](const Shadow& s) {
          return s.family == winner.key.family && s.source_root == winner.source_root;
        });
        if (same != shadows.end())
          same->harnesses.push_back(h->harness);
        else
          shadows.push_back({winner.key.family, winner.source_root, {h->harness}});
      }
    }
  }
  return out;
}

}  // namespace zv_discovery::conflicts
