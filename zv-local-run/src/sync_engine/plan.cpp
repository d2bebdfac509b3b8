// Planning a session against the sync base, settling paths and handling refused pushes.

#include "sync_engine/plan.h"

#include "logging/log.h"
#include "sync_engine/conflict_copy.h"
#include "sync_engine/mode_value.h"
#include "sync_engine/path_tag.h"

namespace sync_engine {

Decision decide(const SyncBase& base, std::string_view path, const ContentId& incoming,
                const std::optional<std::string>& current, bool requires_confirm) {
  auto it = base.find(path);
  const ContentId* b = it == base.end() ? nullptr : &it->second;
  auto apply_or_copy = [&] {
    return requires_confirm ? Decision{Decision::Kind::Copy, true, {}} : Decision{Decision::Kind::Apply, false, {}};
  };
  if (current && incoming == *current) return Decision{Decision::Kind::Same, false, {}};
  if (!current && b && *b == incoming) return Decision{Decision::Kind::Keep, false, {}};
  if (!current) return apply_or_copy();
  if (b && *b == *current) return apply_or_copy();
  if (b && *b == incoming) return Decision{Decision::Kind::Keep, false, *current};
  return Decision{Decision::Kind::Copy, requires_confirm, {}};
}

namespace {

// Whether the runner lists a directory where the local file is (itself, or files below it), or
// a file where one of its parent directories is: the put could never land, and nothing the
// runner sends would ever settle the path.
bool clashes_with_runner(const RunnerManifest& runner, const std::string& path) {
  if (auto r = runner.find(path); r != runner.end() && r->second.sha256 == kDirMarker) return true;
  const std::string below = path + "/";
  if (auto r = runner.lower_bound(below); r != runner.end() && r->first.starts_with(below)) return true;
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    auto r = runner.find(std::string_view(path).substr(0, slash));
    if (r != runner.end() && r->second.sha256 != kDirMarker) return true;
  }
  return false;
}

}  // namespace

bool SessionBook::plan(SyncBase& base, SyncSummary& summary) {
  if (!local_sent || !runner_complete) return false;
  std::vector<std::string_view> names;
  names.reserve(local.size() + runner.size());
  for (const auto& [p, _] : local) names.push_back(p);
  for (const auto& [p, _] : runner) names.push_back(p);
  repos = zv_filter::repository_folders(names);
  for (const std::string& dir : repos) {
    logging::warn("sync", "repository under another name, its metadata left out", {{"path", path_tag(dir)}});
    summary.skipped.insert(dir.empty() ? "." : dir, sync_skipped::kRepository);
  }
  to_receive.clear();
  for (const auto& [path, entry] : runner) {
    if (entry.sha256 == kDirMarker || zv_filter::repository_entry(repos, path)) continue;
    auto l = local.find(path);
    if ((l == local.end() || l->second.sha256 != entry.sha256) && !has_copy(path, entry.sha256.str())) to_receive.insert(path);
  }

  // The union of the local manifest, the runner's files and the base, walked in byte order as
  // one merge of the three (each is in that order already) rather than copied into a set: at a
  // few hundred thousand paths the copy was a large share of the plan's memory.
  const bool pull_only = direction == Direction::Pull;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  auto li = local.begin();
  auto ri = runner.begin();
  auto bi = base.begin();
  while (li != local.end() || ri != runner.end() || bi != base.end()) {
    std::string_view next;
    bool any = false;
    for (const std::string* p : {li != local.end() ? &li->first : nullptr, ri != runner.end() ? &ri->first : nullptr,
                                 bi != base.end() ? &bi->first : nullptr}) {
      if (p && (!any || *p < next)) next = *p;
      any = any || p;
    }
    // Each side's entry for the path, its iterator moved past it first: the base's entry may go.
    const auto l = li != local.end() && li->first == next ? li++ : local.end();
    const auto r = ri != runner.end() && ri->first == next ? ri++ : runner.end();
    const auto bi_at = bi != base.end() && bi->first == next ? bi++ : base.end();
    // A directory of the runner's alone is no path of the union.
    if (l == local.end() && bi_at == base.end() && r->second.sha256 == kDirMarker) continue;
    const std::string& path = l != local.end() ? l->first : r != runner.end() ? r->first : bi_at->first;
    if (zv_filter::repository_entry(repos, path)) continue;
    const LocalEntry* le = l != local.end() && !l->second.is_dir ? &l->second : nullptr;
    const ContentId* cloud = r != runner.end() ? &r->second.sha256 : nullptr;
    // A directory recorded in the base (live sync keeps them) is never a reason to delete or
    // push anything, and stays recorded.
    const bool base_dir = bi_at != base.end() && bi_at->second == kDirMarker;
    const ContentId* b = bi_at != base.end() && !base_dir ? &bi_at->second : nullptr;

    if (!le && !cloud) {
      if (!base_dir && bi_at != base.end()) base.erase(bi_at);
      continue;
    }
    if (le && cloud && *cloud == le->sha256) {
      if (bi_at != base.end()) {
        bi_at->second = le->sha256;
      } else {
        base.emplace_hint(bi, path, le->sha256);
      }
      // The base keeps no modes, so which side changed one is not known: equal content is
      // agreed, and a mode that differs is named among the paths left out, never a failure.
      if (r->second.mode && modes_differ(*r->second.mode, le->mode)) {
        logging::info("sync", "mode differs between the sides, not synced", {{"path", path_tag(path)}});
        summary.skipped.insert(path, sync_skipped::kModeDiffers);
      }
      continue;
    }
    if (!le) {
      if (!b || pull_only || *b != *cloud) continue;
      queue.push_back(Out{std::nullopt, path, {}, cloud->str(), 0, 0, 0, true});
      ++files;
      continue;
    }
    if (b && *b == le->sha256) continue;
    if (pull_only) continue;
    if (clashes_with_runner(runner, path)) {
      // A file against a directory is a conflict: the local file stays as it is, and the
      // runner's files below it are refused as such when they come.
      logging::warn("sync", "local file clashes with a cloud directory, not pushed", {{"path", path_tag(path)}});
      ++summary.failed;
      summary.skipped.insert(path, sync_skipped::kDirectoryClash);
      continue;
    }
    if (le->size > file_limit) {
      logging::warn("sync", "file too large, skipped", {{"path", path_tag(path)}, {"size", le->size}});
      ++summary.failed;
      summary.skipped.insert(path, sync_skipped::kTooLarge);
      continue;
    }
    Out put{std::nullopt, path, le->sha256.str(), cloud ? cloud->str() : std::string(), le->size, le->mode, 0, false};
    ++files;
    bytes += le->size;
    if (!cloud || (b && *b == *cloud)) {
      queue.push_back(std::move(put));
    } else {
      deferred.insert_or_assign(path, std::move(put));
    }
  }

  kept.clear();
  for (const std::string& path : to_receive) {
    auto r = runner.find(path);
    if (r == runner.end()) continue;
    auto l = local.find(path);
    std::optional<std::string> current;
    if (l != local.end() && !l->second.is_dir) current = l->second.sha256.str();
    if (decide(base, path, r->second.sha256, current, false).kind == Decision::Kind::Keep) kept.insert(path);
  }
  // A kept local change is not waited for: the cloud's side is the base, and a runner need
  // send no change for it.
  for (const std::string& path : kept) to_receive.erase(path);
  unsettled = 0;
  for (const std::string& path : to_receive) unsettled += !settled.contains(path);
  for (const std::string& path : to_receive) {
    if (kept.contains(path)) continue;
    auto r = runner.find(path);
    if (r == runner.end() || r->second.sha256 == kDirMarker) continue;
    ++files;
    bytes += r->second.size;
  }
  progress.files_total += files;
  progress.bytes_total += bytes;
  logging::info("sync", "file sync plan",
                {{"to_push", queue.size() + deferred.size()}, {"to_receive", to_receive.size()}, {"kept", kept.size()}});
  return true;
}

bool SessionBook::settle(std::string_view path) {
  bool counted = false;
  if (settled.emplace(path).second && to_receive.contains(path)) {
    --unsettled;
    auto r = runner.find(path);
    if (!kept.contains(path) && r != runner.end() && r->second.sha256 != kDirMarker) {
      ++progress.files_done;
      counted = true;
    }
  }
  if (auto d = deferred.find(path); d != deferred.end()) {
    queue.push_back(std::move(d->second));
    deferred.erase(d);
  }
  return counted;
}

void SessionBook::refused(std::string_view path, std::string_view code, SyncSummary& summary) {
  // A conflict answer means the local version wins, or the runner's is not a file: the waiting
  // push goes as planned, and the runner's answer to it decides.
  if (code == "conflict") return;
  auto d = deferred.find(path);
  if (d == deferred.end()) return;
  logging::warn("sync", "cloud version not taken, local change not pushed over it", {{"path", path_tag(path)}});
  deferred.erase(d);
  ++summary.failed;
  ++progress.files_done;
  summary.skipped.insert(path, code);
}

bool SessionBook::finished(bool pulls_empty) const {
  if (!local_sent || !runner_complete) return false;
  return queue.empty() && pending.empty() && deferred.empty() && pulls_empty && unsettled == 0;
}

void SessionBook::on_rejected(Out out, std::string_view code, SyncSummary& summary) {
  logging::info("sync", "change rejected by runner", {{"path", path_tag(out.path)}, {"code", code}});
  if (code == "conflict") {
    another_round = true;
    return;
  }
  if (code == "checksum") {
    ++out.retries;
    if (out.retries <= 3) {
      queue.push_back(std::move(out));
    } else {
      another_round = true;
    }
    return;
  }
  ++summary.failed;
  ++progress.files_done;
  summary.skipped.insert(out.path, code.empty() ? std::string_view("refused") : code);
}

void SessionBook::on_acked(const Out& out, SyncBase& base, SyncSummary& summary) {
  if (out.del) {
    base.erase(out.path);
    ++summary.deleted;
    // A delete that took away what a path clashed with (a folder above or below it) lets that
    // path through now: another round brings it.
    for (const auto& [p, why] : summary.skipped.entries()) {
      if (why == sync_skipped::kDirectoryClash && (p.starts_with(out.path + "/") || out.path.starts_with(p + "/"))) {
        another_round = true;
      }
    }
  } else {
    base.insert_or_assign(out.path, out.sha256);
    ++summary.pushed;
  }
  summary.skipped.remove(out.path);
  ++progress.files_done;
}

bool SessionBook::has_copy(std::string_view path, std::string_view sha256) const {
  static const ContentId none;
  return lists_cloud_copy(local, path, sha256,
                          [](const LocalEntry& e) -> const ContentId& { return e.is_dir ? none : e.sha256; }) ||
         lists_cloud_copy(runner, path, sha256, [](const RemoteEntry& e) -> const ContentId& { return e.sha256; });
}

std::string SessionBook::next_id() { return "c" + std::to_string(++id_counter); }

}  // namespace sync_engine
