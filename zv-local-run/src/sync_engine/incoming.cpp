// Reading and checking the runner's changes.

#include "sync_engine/incoming.h"

#include "conflict/project_path.h"
#include "json/members.h"
#include "logging/log.h"
#include "sync_engine/mode_value.h"
#include "sync_engine/path_parts.h"
#include "sync_engine/path_tag.h"
#include "sync_engine/scan.h"
#include "sync_engine/sensitive_dir.h"

namespace sync_engine {

namespace {

// Decides how to answer each change the runner announces. A message is read into an
// IncomingChange, and decide_change runs first_checks, which need no look at the disk; where the
// local file matters it answers Look, and the caller comes again with a LocalView. That second
// call repeats the first checks, then goes through judge and keep_planned to the final action. The
// deciding functions leave the book, base and summary untouched; take_action alone writes the
// outcome into them, so it belongs after the decision.
ChangeStep reject(std::string code, std::optional<std::string> current = std::nullopt) {
  return ChangeStep{ChangeStep::Kind::Reject, std::move(code), std::move(current), false};
}

}  // namespace

IncomingChange IncomingChange::read(const json::Object& f,
                                    const RunnerManifest& runner) {
  IncomingChange c;
  // Missing members turn into empty text or zero instead of an error here; first_checks then fails
  // an empty id and rejects any op but put.
  c.id = json::string_or(f, "id");
  c.path = json::string_or(f, "path");
  c.op = json::string_or(f, "op");
  c.kind = json::string_or(f, "kind", "file");
  c.sha256 = json::string_or(f, "sha256");
  c.size = json::u64_member(f, "size").value_or(0);
  std::optional<std::uint32_t> mode;
  if (const json::Value* m = f.find("mode")) mode = mode_value(*m);
  // The mode comes from the change, else from the manifest entry for the path, else it is 0644;
  // only permission bits stay, so 0100755 would become 0755.
  if (!mode) {
    if (auto it = runner.find(c.path); it != runner.end()) mode = it->second.mode;
  }
  c.mode = mode.value_or(0644) & 0777;
  // The runner can ask for confirmation but cannot waive it where the path itself calls for one.
  c.requires_confirm = json::true_member(f, "requires_confirm") || is_sensitive_dir(c.path);
  if (const std::string* o = json::string_member(f, "origin_device_id")) c.origin_device_id = *o;
  return c;
}

ChangeStep first_checks(const IncomingChange& c, const zv_filter::Filter& filter, std::string_view device_id,
                        const zv_filter::RepoFolders& repos) {
  // Without an id no answer could name the change, so this is a failure and not a reject.
  if (c.id.empty()) return ChangeStep{ChangeStep::Kind::Fail, "change without id", std::nullopt, false};
  if (!conflict::validate_project_path(c.path)) {
    logging::warn("sync", "incoming change with invalid path rejected");
    return reject("path_invalid");
  }
  if (c.op != "put") {
    logging::info("sync", "incoming non-put change rejected (A tier)", {{"path", path_tag(c.path)}, {"op", c.op}});
    // A kind of its own, since decide_change must still see the local state to name its digest in
    // the reject.
    return ChangeStep{ChangeStep::Kind::RejectNonPut, "conflict", std::nullopt, false};
  }
  if (!filter.is_included(c.path, c.kind == "dir") || zv_filter::repository_entry(repos, c.path)) return reject("filtered");
  if (name_part(c.path).starts_with(kTempPrefix)) return reject("filtered");
  // An echo of this device's own change: acknowledged without a transfer, and the base stays as it
  // is.
  if (c.origin_device_id && *c.origin_device_id == device_id) return ChangeStep{ChangeStep::Kind::Ack, {}, std::nullopt, false};
  return ChangeStep{ChangeStep::Kind::LookAtLocal, {}, std::nullopt, false};
}

ChangeStep judge(const IncomingChange& c, const LocalState& current, const SyncBase& base, std::uint64_t file_limit) {
  // There are two levels here: an error means no state could be had for the path, while a value
  // holding nothing means nothing is there.
  if (!current) {
    logging::warn("sync", "incoming change refused: path escapes the folder", {{"path", path_tag(c.path)}});
    return reject("path_invalid");
  }
  const std::optional<std::string>& cur = *current;
  const bool is_dir_here = cur && *cur == kDirMarker;
  if (c.kind == "dir") {
    if (!cur) return ChangeStep{ChangeStep::Kind::MakeDir, {}, std::nullopt, false};
    if (is_dir_here) return ChangeStep{ChangeStep::Kind::Ack, {}, std::nullopt, false};
    return reject("conflict", *cur);
  }
  if (c.kind != "file") return reject("filtered");
  if (is_dir_here) return reject("conflict", std::string(kDirMarker));
  if (c.size > file_limit) return reject("too_large");
  const Decision d = decide(base, c.path, c.sha256, cur, c.requires_confirm);
  switch (d.kind) {
    case Decision::Kind::Same:
      // Both sides already hold these bytes, so the base can record the digest without a transfer.
      return ChangeStep{ChangeStep::Kind::Ack, {}, std::nullopt, true};
    case Decision::Kind::Keep:
      logging::info("sync", "incoming change kept for push (local changed)", {{"path", path_tag(c.path)}});
      return reject("conflict", d.digest);
    case Decision::Kind::Copy:
      return ChangeStep{ChangeStep::Kind::Copy, {}, std::nullopt, false};
    case Decision::Kind::Apply:
      break;
  }
  return ChangeStep{ChangeStep::Kind::Apply, {}, std::nullopt, false};
}

ChangeStep keep_planned(const SessionBook& book, const IncomingChange& c, const LocalState& current, ChangeStep step) {
  if (step.kind != ChangeStep::Kind::Apply && step.kind != ChangeStep::Kind::Copy) return step;
  if (!book.kept.contains(c.path)) return step;
  auto r = book.runner.find(c.path);
  // The plan to keep the local file counts only against the version the manifest listed. With
  // digest A in the manifest, a change carrying A is rejected, while one carrying B goes on as
  // judge decided.
  if (r == book.runner.end() || r->second.sha256 != c.sha256) return step;
  logging::info("sync", "incoming change kept for push (local changed)", {{"path", path_tag(c.path)}});
  return reject("conflict", current && *current ? **current : std::string());
}

ChangeAction decide_change(const SessionBook& book, const SyncBase& base, const IncomingChange& c,
                           const zv_filter::Filter& filter, std::string_view device_id, const LocalView* local) {
  using K = ChangeAction::Kind;
  const ChangeStep first = first_checks(c, filter, device_id, book.repos);
  auto as_action = [](const ChangeStep& s) {
    switch (s.kind) {
      case ChangeStep::Kind::Fail:
        return ChangeAction{K::Fail, s.code};
      case ChangeStep::Kind::Reject:
      case ChangeStep::Kind::RejectNonPut:
        return ChangeAction{K::Reject, s.code, s.current_sha256};
      case ChangeStep::Kind::Ack:
        return ChangeAction{K::Ack, {}, std::nullopt, s.record_base};
      case ChangeStep::Kind::MakeDir:
        return ChangeAction{K::MakeDir};
      case ChangeStep::Kind::Apply:
        return ChangeAction{K::Receive};
      case ChangeStep::Kind::Copy:
        return ChangeAction{K::ReceiveCopy};
      case ChangeStep::Kind::LookAtLocal:
        break;
    }
    return ChangeAction{K::Look};
  };
  if (first.kind != ChangeStep::Kind::LookAtLocal && first.kind != ChangeStep::Kind::RejectNonPut) return as_action(first);
  if (!local) return ChangeAction{K::Look};
  const LocalState& current = local->state;
  if (first.kind == ChangeStep::Kind::RejectNonPut) {
    // Tier A never deletes or moves a local file on the runner's word; what it holds is named.
    return ChangeAction{K::Reject, "conflict", current && *current ? **current : std::string()};
  }
  // Has to come before judge, which takes every error as a path leaving the folder and would
  // reject a mere read failure as path_invalid.
  if (!current && current.error() == TargetError::Io) return ChangeAction{K::LocalIo};
  if (local->file_on_the_way) {
    // A file of ours stands where the runner has a directory: a clash of the two sides, the
    // same conflict as a file against a directory at the path itself. No copy is at the path.
    return ChangeAction{K::Reject, "conflict", std::string(), false, std::string(sync_skipped::kDirectoryClash)};
  }
  ChangeAction a = as_action(keep_planned(book, c, current, judge(c, current, base, book.file_limit)));
  if (!current) a.left_out = sync_skipped::kPathRefused;
  if (a.kind == K::Reject && a.code == "too_large") a.left_out = sync_skipped::kTooLarge;
  // A conflict between two file versions is not listed as skipped; one between a file and a
  // directory is, whichever side has the directory.
  if (a.kind == K::Reject && a.code == "conflict" && (c.kind == "dir" || a.current_sha256 == kDirMarker)) {
    a.left_out = sync_skipped::kDirectoryClash;
  }
  // The base moves on to the waiting version only in a pull that needs no confirmation.
  if (a.kind == K::ReceiveCopy && book.has_copy(c.path, c.sha256)) {
    // This version already waits for the user in its copy: taken as landed, without a second.
    return ChangeAction{K::Ack, {}, std::nullopt, book.direction == Direction::Pull && !c.requires_confirm};
  }
  // Receiving overrides an earlier plan to keep the path; take_action then corrects the totals.
  if (a.kind == K::Receive || a.kind == K::ReceiveCopy) a.unkept = book.kept.contains(c.path);
  return a;
}

void take_action(SessionBook& book, SyncBase& base, SyncSummary& summary, const IncomingChange& c,
                 const ChangeAction& a) {
  if (a.record_base) base.insert_or_assign(c.path, c.sha256);
  if (!a.left_out.empty()) summary.skipped.insert(c.path, a.left_out);
  // The result of erase makes the totals grow only when an entry really leaves the kept set.
  if (a.unkept && book.kept.erase(c.path) > 0) {
    // The plan did not count it as a file to receive.
    ++book.progress.files_total;
    book.progress.bytes_total += c.size;
  }
}

}  // namespace sync_engine
