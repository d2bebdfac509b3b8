// The extra directories a starting session may use: the project's stored list reconciled with
// the sources the server still lists, each directory re-checked against this session's folder.

#include <fmt/format.h>

#include <algorithm>

#include "local_exec/folders/extra_dirs.h"
#include "local_exec/local_exec.h"
#include "logging/log.h"
#include "rt/runtime.h"
#include "unicode/text.h"
#include "zorvick/client.h"
#include "zorvick/request_path.h"

namespace local_exec {

namespace asio = boost::asio;
namespace fs = std::filesystem;

asio::awaitable<std::vector<ExtraDir>> LocalExec::session_extra_dirs(SessionInfo info, fs::path workdir) {
  if (info.standalone || !info.project_id) co_return std::vector<ExtraDir>{};
  const std::string project_id = *info.project_id;
  // The list's read and its pruning run on the pool, where a synced commit may hold the store.
  auto reading = rt::spawn_blocking([&] { return all_extra_dirs(project_id); });
  const std::vector<ExtraDir> stored = co_await std::move(reading);
  if (stored.empty()) co_return std::vector<ExtraDir>{};

  auto asking = zorvick_->request(zorvick::Method::Get, "/v1/projects/" + zorvick::path_segment(project_id));
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::vector<ExtraDir>{};
  // Only a listing prunes: an answer without a "sources" array says nothing about which
  // directories are still registered, so it grants none this time and forgets none.
  const json::Value* sources = answer->is_object() ? answer->find("sources") : nullptr;
  if (!sources || !sources->is_array()) co_return std::vector<ExtraDir>{};
  const std::vector<std::string> registered = extra_dirs::local_folder_source_id(*sources);
  const auto is_registered = [&](const std::string& id) { return std::ranges::find(registered, id) != registered.end(); };

  auto pruning = rt::spawn_blocking([&] { (void)prune_extra_dirs(project_id, registered); });
  co_await std::move(pruning);

  const fs::path home = extra_dirs::canon_or(options_.home);
  const fs::path project = extra_dirs::canon_or(workdir);
  std::vector<ExtraDir> accepted;
  for (const auto& d : stored) {
    if (d.source_id.empty() || !is_registered(d.source_id)) continue;
    std::error_code ec;
    const fs::path canon = fs::canonical(d.path, ec);
    if (ec || !fs::is_directory(canon, ec)) continue;
    std::vector<fs::path> existing;
    for (const auto& a : accepted) existing.push_back(extra_dirs::canon_or(a.path));
    auto checked = extra_dirs::check_dir(canon, home, project, existing);
    if (!checked) {
      logging::warn("local_exec", "附加目录复核未通过，本次不授权",
                    {{"source_id", d.source_id}, {"reason", std::string(checked.error().reason)}});
      continue;
    }
    ExtraDir e = d;
    e.path = unicode::utf8_lossy(canon.native());
    accepted.push_back(std::move(e));
  }
  co_return accepted;
}

}  // namespace local_exec
