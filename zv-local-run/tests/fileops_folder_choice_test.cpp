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
  src.synced_folder = [&](const std::string&) -> std::optional<fs::path> { return tmp / "synced"; };

  local_exec::FileRequest r;
  r.project_id = "p";
  r.source_id = "src1";
  EXPECT_EQ(files::choose_folder(r, src), c("extra"));
  r.source_id = "other";
  EXPECT_EQ(files::choose_folder(r, src), std::nullopt);
  r.source_id.reset();
  r.session_id = "s1";
  EXPECT_EQ(files::choose_folder(r, src), c("granted"));
  r.session_id = "s4";  // a grant of another project falls through
  EXPECT_EQ(files::choose_folder(r, src), c("workdir"));
  workdir = tmp / "gone";
  EXPECT_EQ(files::choose_folder(r, src), c("newest"));
  grants.clear();
  EXPECT_EQ(files::choose_folder(r, src), c("synced"));
  src.synced_folder = [&](const std::string&) -> std::optional<fs::path> { return tmp / "nowhere"; };
  EXPECT_EQ(files::choose_folder(r, src), std::nullopt);
}

}  // namespace
