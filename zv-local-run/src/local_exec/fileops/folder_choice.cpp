// The folder choice for file requests.
#include "local_exec/fileops/folder_choice.h"

namespace fs = std::filesystem;

namespace files {
namespace {

// The error_code overload makes a missing or unreadable path count as no directory instead of
// throwing.
bool is_dir(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::optional<fs::path> canonical_or_none(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

}  // namespace

std::optional<local_exec::Grant> latest_project_grant(const std::vector<std::string>& session_ids,
                                                      const std::string& project_id, const FolderSources& sources) {
  std::optional<local_exec::Grant> best;
  for (const auto& id : session_ids) {
    auto g = sources.load_grant ? sources.load_grant(id) : std::nullopt;
    if (!g || g->project_id != project_id || !g->workdir || !is_dir(*g->workdir)) continue;
    // With grants stamped 5, 9 and 9, the third wins, since an equal stamp replaces the one held.
    if (!best || g->granted_at >= best->granted_at) best = std::move(g);
  }
  return best;
}

FolderChoice choose_folder(const local_exec::FileRequest& req, const FolderSources& sources) {
  using Decided = std::optional<fs::path>;
  if (req.source_id && !req.source_id->empty()) {
    // An engaged outer optional around an empty inner one ends the choice; a plain nullopt here
    // would let the synced folder be tried.
    if (!sources.extra_dir_root) return Decided();
    return sources.extra_dir_root(req.project_id, *req.source_id);
  }
  if (req.session_id && sources.load_grant) {
    auto g = sources.load_grant(*req.session_id);
    if (g && g->project_id == req.project_id && g->workdir && is_dir(*g->workdir)) {
      // The result is wrapped whole, so a failed canonicalisation also ends the choice with no
      // folder.
      return canonical_or_none(*g->workdir);
    }
  }
  if (sources.project_workdir) {
    if (auto w = sources.project_workdir(req.project_id)) {
      // Unlike the session's grant, a working folder that can't be canonicalised falls through to
      // the granted sessions.
      if (auto c = canonical_or_none(*w)) return Decided(std::move(c));
    }
  }
  if (sources.granted_sessions) {
    if (auto g = latest_project_grant(sources.granted_sessions(), req.project_id, sources)) {
      // latest_project_grant skips grants without a workdir, so the dereference has a value.
      return canonical_or_none(*g->workdir);
    }
  }
  return std::nullopt;
}

std::optional<fs::path> synced_choice(const std::optional<fs::path>& folder) {
  if (!folder) return std::nullopt;
  auto c = canonical_or_none(*folder);
  if (c && is_dir(c->string())) return c;
  return std::nullopt;
}

}  // namespace files
