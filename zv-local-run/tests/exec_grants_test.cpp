// Grants, project working folders, disconnect marks and the one-time migration plan over an
// in-memory store and real folders.

#include <gtest/gtest.h>

#include <fstream>

#include "local_exec/folders/extra_dirs.h"
#include "local_exec/folders/grants.h"
#include "json/parse.h"
#include "json/write.h"
#include "store/store.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using local_exec::ExecGrants;
using local_exec::ExecScope;
using local_exec::Grant;
using local_exec::Scope;

// Checks how stored grants are read back, turned into a single migration plan and tied to project
// folders. The tests write records straight into an in-memory store under the keys ExecGrants
// reads, then ask the object what it makes of them. Real folders lie underneath, since a folder
// that is gone changes the answers, and a manual clock drives the limit on waiting for the
// migration. Changes of a project's folder come back through a callback that collects project ids
// in changed_.
class ExecGrantsTest : public ::testing::Test {
 protected:
  ExecGrantsTest() {
    fs::create_directories(chats_ / "c1");
    fs::create_directories(tmp_ / "a");
    fs::create_directories(tmp_ / "b");
    std::ofstream(tmp_ / "file") << "x";
    // The first callback returns its path behind "h:", so a test can recognise its result in what
    // set_project_workdir returns.
    grants_ = std::make_unique<ExecGrants>(
        store_, chats_, [](const fs::path& p) -> std::expected<std::string, std::string> { return "h:" + p.string(); },
        [this](std::string_view project) { changed_.emplace_back(project); }, clock_);
  }

  // ASSERT_TRUE leaves only this helper on failure, not the calling test. The store's lock is a
  // temporary and is released at the end of the statement.
  void put(const Grant& g) { ASSERT_TRUE(store_->lock()->put(grants::key_grant(g.session_id), g)); }
  static Grant grant(std::string session, Scope scope, std::vector<std::string> roots,
                     std::optional<std::string> workdir = {}, std::optional<std::string> project = {}) {
    Grant g;
    g.session_id = std::move(session);
    g.scope = scope;
    g.roots = std::move(roots);
    g.granted_at = 1;
    g.workdir = std::move(workdir);
    g.project_id = std::move(project);
    return g;
  }
  std::string plan_text() {
    auto plan = grants_->policy_migration();
    return plan ? json::to_string(plan->serialize()) : "none";
  }

  testing_support::TempDir tmp_;
  // Built from tmp_, so it has to be declared after it.
  fs::path chats_ = tmp_ / "data/harness/chats";
  std::shared_ptr<store::SharedStore> store_ =
      std::make_shared<store::SharedStore>(std::move(*store::Store::memory()));
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  std::vector<std::string> changed_;
  // Declared last and so destroyed first, while the store, the clock and changed_ it was given
  // still exist.
  std::unique_ptr<ExecGrants> grants_;
};

TEST_F(ExecGrantsTest, MigrationPlans) {
  EXPECT_EQ(plan_text(), "none");
  const std::string a = (tmp_ / "a").string(), b = (tmp_ / "b").string();
  // The only folder of this grant is a chat's own under chats_, so the plan keeps the project
  // scope and names no roots.
  put(grant("s1", Scope::Project, {(chats_ / "c1").string()}, (chats_ / "c1").string()));
  EXPECT_EQ(plan_text(), R"({"exec_enabled":true,"exec_scope":"project"})");
  // The working folder b comes ahead of the roots; the missing folder and the second a are
  // dropped.
  put(grant("s2", Scope::Project, {a, (tmp_ / "gone").string(), a}, b));
  fs::create_directory_symlink(tmp_ / "a", tmp_ / "alink");
  put(grant("s3", Scope::Project, {(tmp_ / "alink").string(), a}));
  // s1 adds nothing, s2 gives b and a, and s3 adds only alink, as a is already listed. The link
  // stays as a separate entry although it leads to a, so duplicates are judged by the path as
  // written.
  EXPECT_EQ(plan_text(), R"({"exec_enabled":true,"exec_scope":"custom","exec_roots":[")" + b + R"(",")" + a +
                             R"(",")" + (tmp_ / "alink").string() + R"("]})");
  // One machine grant outweighs the listed folders: the scope becomes global and the roots vanish
  // from the plan.
  put(grant("s4", Scope::Machine, {}));
  EXPECT_EQ(plan_text(), R"({"exec_enabled":true,"exec_scope":"global"})");

  grants_->mark_migrated();
  // The four grants are still stored; the mark alone ends the planning.
  EXPECT_EQ(plan_text(), "none");
}

TEST_F(ExecGrantsTest, UndecodableGrantsKeepTheWaitUntilThirtySeconds) {
  // A JSON string where an object is expected cannot be decoded as a grant. It gives no plan, yet
  // its key still counts as a granted session and keeps the migration pending.
  ASSERT_TRUE(store_->lock()->put(grants::key_grant("bad"), json::Value("not a grant")));
  EXPECT_EQ(plan_text(), "none");
  EXPECT_EQ(grants_->granted_sessions(), (std::vector<std::string>{"bad"}));
  EXPECT_FALSE(grants_->grant("bad"));
  EXPECT_TRUE(grants_->migration_pending());
  // The limit is exact: still pending at 29,999 ms, over at 30,000 ms.
  clock_->advance(29'999ms);
  EXPECT_TRUE(grants_->migration_pending());
  clock_->advance(1ms);
  EXPECT_FALSE(grants_->migration_pending());
}

TEST_F(ExecGrantsTest, PendingEndsWithTheFinishedFlagOrTheMark) {
  EXPECT_FALSE(grants_->migration_pending());  // no grants at all
  put(grant("s1", Scope::Project, {}));
  EXPECT_TRUE(grants_->migration_pending());
  grants_->mark_migrated();
  EXPECT_FALSE(grants_->migration_pending());
  // Taking the mark out of the store makes the migration pending again, so the answer follows the
  // store and is not remembered from the last call.
  ASSERT_TRUE(store_->lock()->remove(exec_policy::kPolicyMigrated));
  EXPECT_TRUE(grants_->migration_pending());
  // The mark was just removed, so it is this call that ends the wait.
  grants_->migration_finished();
  EXPECT_FALSE(grants_->migration_pending());
}

TEST_F(ExecGrantsTest, ProjectWorkdirs) {
  // A relative path, a plain file and a missing folder are refused alike, and a refusal must not
  // reach the change callback.
  for (const fs::path& bad : {fs::path("rel/dir"), tmp_ / "file", tmp_ / "missing"}) {
    auto got = grants_->set_project_workdir("p1", bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().code, "FOLDER_UNREADABLE");
    EXPECT_EQ(got.error().message, "folder missing");
  }
  EXPECT_TRUE(changed_.empty());
  fs::create_directory_symlink(tmp_ / "a", tmp_ / "link");
  // The link is resolved before it is recorded, so the link's target is what comes back, what the
  // first callback sees and what is read later.
  auto set = grants_->set_project_workdir("p1", tmp_ / "link");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->first, fs::canonical(tmp_ / "a"));
  EXPECT_EQ(set->second, "h:" + fs::canonical(tmp_ / "a").string());
  EXPECT_EQ(grants_->project_workdir("p1"), fs::canonical(tmp_ / "a"));
  EXPECT_EQ(changed_, (std::vector<std::string>{"p1"}));

  // A recorded folder that was deleted is no folder, but still a record; the migration
  // back-fills it from a grant whose folder exists.
  ASSERT_TRUE(store_->lock()->put(exec_policy::key_workdir("p2"), (tmp_ / "deleted").string()));
  EXPECT_FALSE(grants_->project_workdir("p2"));
  EXPECT_TRUE(grants_->has_project_workdir_record("p2"));
  put(grant("s1", Scope::Project, {}, (tmp_ / "b").string(), "p2"));
  put(grant("s2", Scope::Project, {}, (tmp_ / "gone").string(), "p3"));
  // Called for its side effect, the plan itself is not needed: p2 gets b from s1's grant, while p3
  // gets no record because s2's folder is gone.
  grants_->policy_migration();
  EXPECT_EQ(grants_->project_workdir("p2"), tmp_ / "b");
  EXPECT_FALSE(grants_->has_project_workdir_record("p3"));
  EXPECT_EQ(grants_->granted_workdir("s1"), tmp_ / "b");
  EXPECT_FALSE(grants_->granted_workdir("s2"));
}

TEST_F(ExecGrantsTest, DisconnectMarks) {
  // Clearing a mark that was never set must not write a key, and clearing a set one removes its
  // key instead of storing false.
  grants_->set_disconnected("s1", false);
  EXPECT_TRUE(store_->lock()->keys_with_prefix("local_exec.disconnected.")->empty());
  grants_->set_disconnected("s1", true);
  EXPECT_TRUE(grants_->is_disconnected("s1"));
  grants_->set_disconnected("s1", false);
  EXPECT_FALSE(grants_->is_disconnected("s1"));
  EXPECT_TRUE(store_->lock()->keys_with_prefix("local_exec.disconnected.")->empty());
}

TEST(GrantScopes, RootsOfEachScope) {
  EXPECT_EQ(grants::scope_roots(Scope::Project, "/p/x", "/base"), (std::vector<fs::path>{"/p/x"}));
  // Machine scope gives the base folder and then "/", without the project's folder; the base need
  // not exist.
  EXPECT_EQ(grants::scope_roots(Scope::Machine, "/p/x", "/no/such/base"),
            (std::vector<fs::path>{"/no/such/base", "/"}));
}

TEST(ExtraDirs, LocalFolderSources) {
  // Only entries of kind local_folder with a string source_id count, so b, the entry without an id
  // and the one with 7 are passed over.
  auto sources = *json::parse(
      R"([{"kind":"local_folder","source_id":"a"},{"kind":"git","source_id":"b"},{"kind":"local_folder"},)"
      R"({"kind":"local_folder","source_id":7},{"kind":"local_folder","source_id":"c"}])");
  EXPECT_EQ(extra_dirs::local_folder_source_id(sources), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(extra_dirs::local_folder_source_id(json::Value()).empty());
}

}  // namespace
