// Writer of the sync events.

#include "sync/sync_event.h"

#include <map>

namespace sync_live {
namespace {

// Writes sync events as flat JSON objects and gathers a run's left-out paths into notices.
// serialize puts the kind first, then visits the variant, where one lambda per alternative appends
// that event's keys; the put_ helpers give session and folder transfers the same count and failure
// keys. Overloaded joins the lambdas into one visitor, and an alternative without a matching
// lambda does not compile. left_out_notices builds events from a SkipSet, to be serialized like
// the others.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

using json::or_null;

json::Value strings(const std::vector<std::string>& list) {
  return json::Array(list.begin(), list.end());
}

void put_progress(json::Object& o, const TransferProgress& c) {
  o.push_back("files_done", c.files_done);
  o.push_back("files_total", c.files_total);
  o.push_back("bytes_done", c.bytes_done);
  o.push_back("bytes_total", c.bytes_total);
}

void put_totals(json::Object& o, const TransferTotals& t) {
  o.push_back("files_pushed", t.files_pushed);
  o.push_back("files_pulled", t.files_pulled);
  o.push_back("files_deleted", t.files_deleted);
  o.push_back("bytes", t.bytes);
  o.push_back("conflicts", t.conflicts);
}

void put_failure(json::Object& o, const TransferFailure& f) {
  o.push_back("code", f.code);
  o.push_back("reason", or_null(f.reason));
  if (f.details) o.push_back("details", *f.details);
}

}  // namespace

// The variant's index picks the word, so kKinds must follow the order of the alternatives: State
// is the fifth, index 4, and gives "state".
std::string_view SyncEvent::kind() const {
  static constexpr std::string_view kKinds[] = {
      "progress", "conflict", "done",           "failed",      "state",
      "notice",   "activity", "folder_progress", "folder_done", "folder_failed"};
  // Catches an alternative added without a word, but not words in the wrong order, which would
  // mislabel events and still compile.
  static_assert(std::size(kKinds) == std::variant_size_v<decltype(variant)>);
  return kKinds[variant.index()];
}

json::Value SyncEvent::serialize() const {
  json::Object o;
  o.push_back("kind", std::string(kind()));
  std::visit(Overloaded{
                 [&](const Progress& e) {
                   o.push_back("session_id", e.session_id);
                   o.push_back("handoff_id", or_null(e.handoff_id));
                   o.push_back("direction", to_value(e.direction));
                   put_progress(o, e.counts);
                 },
                 [&](const Conflict& e) {
                   o.push_back("sync_folder_id", e.sync_folder_id);
                   o.push_back("session_id", or_null(e.session_id));
                   o.push_back("handoff_id", or_null(e.handoff_id));
                   o.push_back("path", e.path);
                   o.push_back("copy_path", e.copy_path);
                   o.push_back("copy_side", e.copy_side);
                   o.push_back("requires_confirm", e.requires_confirm);
                 },
                 [&](const Done& e) {
                   o.push_back("session_id", e.session_id);
                   o.push_back("handoff_id", or_null(e.handoff_id));
                   o.push_back("direction", to_value(e.direction));
                   put_totals(o, e.totals);
                 },
                 [&](const Failed& e) {
                   o.push_back("session_id", e.session_id);
                   o.push_back("handoff_id", or_null(e.handoff_id));
                   o.push_back("direction", to_value(e.direction));
                   put_failure(o, e.failure);
                 },
                 [&](const State& e) {
                   o.push_back("sync_folder_id", e.sync_folder_id);
                   o.push_back("project_id", e.project_id);
                   o.push_back("state", std::string(to_word(e.state)));
                   o.push_back("since", e.since);
                   o.push_back("reason", or_null(e.reason));
                 },
                 [&](const Notice& e) {
                   o.push_back("sync_folder_id", e.sync_folder_id);
                   o.push_back("code", e.code);
                   o.push_back("paths", strings(e.paths));
                   // Can exceed the number of paths, since left_out_notices names at most ten.
                   o.push_back("count", e.count);
                 },
                 [&](const Activity& e) {
                   o.push_back("sync_folder_id", e.sync_folder_id);
                   o.push_back("direction", to_value(e.direction));
                   o.push_back("files", e.files);
                   o.push_back("bytes", e.bytes);
                   o.push_back("origin", e.origin);
                   o.push_back("recent_paths", strings(e.recent_paths));
                   o.push_back("pending_files", e.pending_files);
                   o.push_back("pending_bytes", e.pending_bytes);
                 },
                 [&](const FolderProgress& e) {
                   o.push_back("sync_folder_id", e.sync_folder_id);
                   o.push_back("project_id", e.project_id);
                   o.push_back("direction", to_value(e.direction));
                   put_progress(o, e.counts);
                 },
                 [&](const FolderDone& e) {
                   o.push_back("sync_folder_id", e.sync_folder_id);
                   o.push_back("project_id", e.project_id);
                   o.push_back("direction", to_value(e.direction));
                   put_totals(o, e.totals);
                 },
                 [&](const FolderFailed& e) {
                   o.push_back("sync_folder_id", e.sync_folder_id);
                   o.push_back("project_id", e.project_id);
                   o.push_back("direction", to_value(e.direction));
                   put_failure(o, e.failure);
                 },
             },
             variant);
  return o;
}

// Groups the entries by reason in one pass and returns the notices in byte order of the reason.
// With twelve paths "too_large" and one "mode_differs", "left_out_mode_differs" comes first with
// count 1, then "left_out_too_large" with ten paths and count 12. An empty set gives no notices.
std::vector<SyncEvent> left_out_notices(const std::string& sync_folder_id, const sync_skipped::SkipSet& set) {
  // The keys are views of the reason strings inside the set, so its entries must stay unchanged
  // while this map is in use.
  std::map<std::string_view, SyncEvent::Notice> by_reason;
  for (const auto& [path, reason] : set.entries()) {
    SyncEvent::Notice& n = by_reason[reason];
    // A reason's first path gets a blank Notice from operator[]; the empty code marks it as new,
    // and the prefix keeps the code non-empty from then on.
    if (n.code.empty()) {
      n.sync_folder_id = sync_folder_id;
      n.code = "left_out_" + reason;
    }
    if (n.paths.size() < 10) n.paths.push_back(path);
    // Goes on past the ten named paths. Paths the set dropped at its bound have no entry and no
    // reason here, so these counts leave them out, unlike SkipSet::count.
    ++n.count;
  }
  std::vector<SyncEvent> out;
  out.reserve(by_reason.size());
  for (auto& [_, n] : by_reason) out.push_back(SyncEvent{std::move(n)});
  return out;
}

}  // namespace sync_live
