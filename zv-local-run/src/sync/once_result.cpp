// Writer of the one-shot sync answer.

#include "sync/once_result.h"

namespace sync_live {

// Folds the counts and left-out paths of sync runs into one answer and writes it as JSON. Both
// adders share one cap on named paths, while left_out_count keeps growing past it: 12 recorded and
// 3 dropped paths give ten names and a count of 15.
void OnceResult::add_left_out(const sync_skipped::SkipSet& set) {
  for (const auto& [p, reason] : set.entries()) {
    if (left_out.size() == kNamedPaths) break;
    left_out.push_back(LeftOutPath{p, reason});
  }
  left_out_count += set.count();
}

// The other run's path wins, and up_to_date stays true only if both had it, so totals start from a
// first run's result, not from a default one, which holds false.
void OnceResult::add(const OnceResult& other) {
  path = other.path;
  up_to_date = up_to_date && other.up_to_date;
  files_pushed += other.files_pushed;
  files_pulled += other.files_pulled;
  conflicts += other.conflicts;
  files_failed += other.files_failed;
  for (const LeftOutPath& l : other.left_out) {
    if (left_out.size() == kNamedPaths) break;
    left_out.push_back(l);
  }
  left_out_count += other.left_out_count;
}

json::Value OnceResult::serialize() const {
  json::Object o;
  o.reserve(8);
  o.push_back("path", path);
  o.push_back("up_to_date", up_to_date);
  o.push_back("files_pushed", files_pushed);
  o.push_back("files_pulled", files_pulled);
  o.push_back("conflicts", conflicts);
  o.push_back("files_failed", files_failed);
  json::Array named;
  named.reserve(left_out.size());
  for (const LeftOutPath& l : left_out) {
    json::Object e;
    e.reserve(2);
    e.push_back("path", l.path);
    e.push_back("reason", l.reason);
    named.push_back(json::Value(std::move(e)));
  }
  o.push_back("left_out", json::Value(std::move(named)));
  o.push_back("left_out_count", left_out_count);
  return o;
}

}  // namespace sync_live
