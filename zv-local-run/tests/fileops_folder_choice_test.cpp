// The folder that answers a file request, in the order of the sources, and the newest grant.

#include <gtest/gtest.h>

#include "local_exec/fileops/folder_choice.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using local_exec::Grant;

Grant grant(std::string project, std::optional<std::string> workdir, std::int64_t at) {
  Grant g;
  g.project_id = std::move(project);
  g.workdir = std::move(workdir);
  g.granted_at = at;
  return g;
}

TEST(FolderChoice, OrderOfSources) {
  testing_support::TempDir tmp;
  for (const char* d : {"extra", "granted", "workdir", "newest", "older", "synced"}) fs::create_directories(tmp / d);
  const auto c = [&](const char* d) { return fs::canonical(tmp / d); };
  std::map<std::string, Grant> grants{{"s1", grant("p", (tmp / "granted").string(), 1)},
                                      {"s2", grant("p", (tmp / "older").string(), 5)},
                                      {"s3", grant("p", (tmp / "newest").string(), 5)},
                                      {"s4", grant("q", (tmp / "extra").string(), 9)},
                                      {"s5", grant("p", (tmp / "missing").string(), 99)}};
  std::optional<fs::path> workdir = tmp / "workdir";
  files::FolderSources src;
  src.extra_dir_root = [&](const std::string& p, const std::string& s) -> std::optional<fs::path> {
    if (p == "p" && s == "src1") return c("extra");
    return std::nullopt;
  };
  src.load_grant = [&](const std::string& id) -> std::optional<Grant> {
    auto it = grants.find(id);
    return it == grants.end() ? std::nullopt : std::optional<Grant>(it->second);
  };
  src.project_workdir = [&](const std::string&) { return workdir; };
  src.granted_sessions = [] { return std::vector<std::string>{"s1", "s2", "s3", "s4", "s5"}; };

  local_exec::FileRequest r;
  r.project_id = "p";
  r.source_id = "src1";
  const auto Decided = [](std::optional<fs::path> p = std::nullopt) { return files::FolderChoice(std::in_place, p); };
  EXPECT_EQ(files::choose_folder(r, src), Decided(c("extra")));
  r.source_id = "other";  // no other folder is tried
  EXPECT_EQ(files::choose_folder(r, src), Decided());
  r.source_id.reset();
  r.session_id = "s1";
  EXPECT_EQ(files::choose_folder(r, src), Decided(c("granted")));
  r.session_id = "s4";  // a grant of another project falls through
  EXPECT_EQ(files::choose_folder(r, src), Decided(c("workdir")));
  workdir = tmp / "gone";
  EXPECT_EQ(files::choose_folder(r, src), Decided(c("newest")));
  grants.clear();
  EXPECT_EQ(files::choose_folder(r, src), std::nullopt);  // only the synced folder is left
  EXPECT_EQ(files::synced_choice(tmp / "synced"), c("synced"));
  EXPECT_EQ(files::synced_choice(tmp / "nowhere"), std::nullopt);
  EXPECT_EQ(files::synced_choice(std::nullopt), std::nullopt);
}

}  // namespace
