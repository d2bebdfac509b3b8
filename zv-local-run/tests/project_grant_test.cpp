// The project folder found through session grants: newest grant wins, ties go to the later
// session, and grants of other projects, without a folder or unreadable are passed over.

#include <gtest/gtest.h>

#include <filesystem>

#include "local_exec/folders/project_grant.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Each grant is stored under its session's key, and the choice is then made from a list of session
// ids, so both the times and the list order matter.
TEST(ProjectGrant, NewestGrantWithAnExistingFolder) {
  testing_support::TempDir dir;
  for (const char* d : {"a", "b", "c"}) fs::create_directories(dir / d);
  store::SharedStore store(std::move(*store::Store::memory()));
  // A failed assertion here leaves only the lambda; the test itself would go on.
  auto grant = [&](const std::string& session, std::optional<std::string> project, std::int64_t at, std::string folder) {
    local_exec::Grant g;
    g.session_id = session;
    g.project_id = std::move(project);
    g.granted_at = at;
    g.roots = {(dir / folder).string()};
    g.workdir = (dir / folder).string();
    ASSERT_TRUE(store.lock()->put(grants::key_grant(session), g));
  };
  grant("old", "p1", 100, "a");
  grant("new", "p1", 200, "b");
  grant("tie", "p1", 200, "c");
  // This folder is not created, so the grant loses to older ones although its time of 900 is the
  // newest for p1.
  grant("gone", "p1", 900, "deleted");
  grant("other", "p2", 999, "a");
  grant("none", std::nullopt, 999, "a");
  // A plain string under a grant's key cannot be read as a grant; it must be skipped without
  // ending the search.
  ASSERT_TRUE(store.lock()->put(grants::key_grant("broken"), std::string("not a grant")));

  // Sessions new and tie share time 200, so swapping them in the list swaps the winner. The id
  // missing has no stored value at all.
  struct Case {
    std::vector<std::string> sessions;
    const char* chosen;  // nullptr: none counts
  } cases[] = {
      {{"old", "new"}, "new"},
      {{"new", "old"}, "new"},
      {{"new", "tie"}, "tie"},
      {{"tie", "new"}, "new"},
      {{"old", "gone"}, "old"},
      {{"old", "other", "none", "broken", "missing"}, "old"},
      {{"gone", "other", "broken"}, nullptr},
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    auto g = projects::workdir_from_grants("p1", c.sessions, store);
    if (!c.chosen) {
      EXPECT_FALSE(g) << g->session_id;
      continue;
    }
    ASSERT_TRUE(g) << c.chosen;
    EXPECT_EQ(g->session_id, c.chosen);
  }
}

}  // namespace
