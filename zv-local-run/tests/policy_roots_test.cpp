// Resolving request paths inside a session's roots: refusals, links, missing tails, read
// grants, the sensitive guard in "deny" mode, and applying a policy to a session's roots.

#include <gtest/gtest.h>

#include <fstream>

#include "local_exec/policy/path_parts.h"
#include "local_exec/policy/roots.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using local_exec::ExecPolicy;
using local_exec::ExecScope;
using local_exec::Roots;
using local_exec::SensitiveMode;

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// The fixture builds two sibling trees, home and elsewhere, and takes home/proj as the session's
// root. What lies under elsewhere is outside the root and can only be reached by a link or a
// grant.
class RootsTest : public ::testing::Test {
 protected:
  RootsTest() {
    fs::create_directories(home_ / "proj/sub");
    fs::create_directories(outside_ / "grant");
    fs::create_directories(home_ / ".ssh");
    touch(home_ / "proj/file.txt");
    touch(outside_ / "grant/f.txt");
    // This link sits inside the project but leads out of it, so "out/f" looks harmless as text and
    // has to be refused once links are followed.
    fs::create_directory_symlink(outside_, home_ / "proj/out");
    // The target is never created. The link itself exists, so its name must not be taken for a
    // missing file that could still be created inside the root.
    fs::create_symlink(home_ / "nowhere", home_ / "proj/dangling");
    // The temporary folder may itself lie behind a link, as /tmp does on macOS. Expected paths are
    // built from the canonical form because resolving returns real paths.
    project_ = fs::canonical(home_ / "proj");
  }

  Roots project_roots() const { return *Roots::create({project_}); }

  // Must stay declared before home_ and outside_, whose initialisers read it.
  testing_support::TempDir tmp_;
  fs::path home_ = tmp_ / "home";
  fs::path outside_ = tmp_ / "elsewhere";
  fs::path project_;
};

TEST_F(RootsTest, ResolveCases) {
  struct Case {
    const char* path;
    std::optional<fs::path> want;  // none: refused with the path as given
  };
  // A missing tail is accepted below an existing folder ("sub/new.txt"), and ".." is accepted
  // after one ("sub/../file.txt"). "missing/../file.txt" is refused although it reduces to the
  // same file as text. A tilde is an ordinary name here, so "~/a" stays below the project.
  const Case cases[] = {
      {"", project_},
      {".", project_},
      {"sub/new.txt", project_ / "sub/new.txt"},
      {"sub/../file.txt", project_ / "file.txt"},
      {"~/a", project_ / "~/a"},
      {"../x", std::nullopt},
      {"missing/../file.txt", std::nullopt},
      {"out/f", std::nullopt},
      {"dangling", std::nullopt},
      {"dangling/child", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"a\0b", std::nullopt},
  };
  Roots roots = project_roots();
  for (const auto& c : cases) {
    std::string_view path = c.path;
    // A const char* ends at its first NUL, so the "a\0b" row arrives here as "a". It is rebuilt
    // with its explicit length of 3, which also means that a row for a plain "a" can't be added to
    // the table.
    if (path == "a") path = std::string_view("a\0b", 3);
    auto got = roots.resolve(project_, path);
    if (c.want) {
      ASSERT_TRUE(got) << c.path << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path << " resolved to " << *got;
      EXPECT_EQ(got.error(), "路径不在授权目录内：" + std::string(path)) << c.path;
    }
  }
}

TEST_F(RootsTest, ReadGrantOpensOnlyTheCopyThatCarriesIt) {
  Roots roots = project_roots();
  fs::path granted = fs::canonical(outside_ / "grant");
  EXPECT_FALSE(roots.resolve(project_, (granted / "f.txt").string()));
  // The same path that the plain project roots refuse resolves through the roots returned by
  // with_read_only, so the grant is the only difference between the two calls.
  auto read = roots.with_read_only({granted}).resolve(project_, (granted / "f.txt").string());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, granted / "f.txt");
}

TEST_F(RootsTest, CreateDropsDuplicatesAndRefusesFilesAndNothing) {
  fs::create_directory_symlink(project_, tmp_ / "link-to-proj");
  // Four inputs leave two roots: the link and the spelling with a trailing slash both lead to
  // project_, which is already listed. "sub" stays although it lies inside project_, because only
  // equal folders are dropped here.
  auto roots = Roots::create({project_, tmp_ / "link-to-proj", project_ / "sub", home_ / "proj/"});
  ASSERT_TRUE(roots);
  EXPECT_EQ(roots->roots(), (std::vector<fs::path>{project_, project_ / "sub"}));

  auto file = Roots::create({project_ / "file.txt"});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text, "root is not a directory");
  auto none = Roots::create({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "no roots");
  EXPECT_EQ(none.error().code, std::make_error_code(std::errc::invalid_argument));
  EXPECT_FALSE(Roots::create({tmp_ / "missing"}));

  EXPECT_TRUE(roots->contains(project_ / "sub/x"));
  // Containment goes by whole path components: ".../projx" starts with the text ".../proj" but is
  // a sibling folder.
  EXPECT_FALSE(roots->contains(fs::path(project_.string() + "x")));
}

TEST_F(RootsTest, DenyModeRefusesSensitivePathsInAnyCaseAndWalksSkipThem) {
  fs::path home = fs::canonical(home_);
  Roots roots = Roots::create({home})->with_guard(local_exec::Sensitive::create(home, SensitiveMode::Deny));
  // The location is matched without regard to case, while the refusal shows the path in the
  // spelling of the request.
  auto got = roots.for_op(local_exec::SensitiveOp::Read).resolve(home, ".SSH/id_rsa");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "敏感位置，按本机策略拒绝访问：" + (home / ".SSH/id_rsa").string());
  EXPECT_TRUE(roots.resolve(home, "proj/file.txt"));
  EXPECT_TRUE(roots.skip_in_walk(home / ".ssh/known_hosts"));
  // The fixture creates no .aws folder, so the walk has to skip the entry by its path alone, again
  // in a different case.
  EXPECT_TRUE(roots.skip_in_walk(home / ".Aws"));
  EXPECT_FALSE(roots.skip_in_walk(home / ".sshx"));

  Roots allow = Roots::create({home})->with_guard(local_exec::Sensitive::create(home, SensitiveMode::Allow));
  EXPECT_TRUE(allow.resolve(home, ".ssh/id_rsa"));
  EXPECT_FALSE(allow.skip_in_walk(home / ".ssh"));
}

// Keeps the roots it is given and counts the calls, so a test can tell roots that were left alone
// from equal roots that were set again.
struct Holder : local_exec::RootsHolder {
  Roots current;
  int sets = 0;
  explicit Holder(Roots r) : current(std::move(r)) {}
  Roots roots() const override { return current; }
  void set_roots(Roots r) override {
    current = std::move(r);
    ++sets;
  }
};

TEST_F(RootsTest, ApplyingAPolicy) {
  fs::path home = fs::canonical(home_);
  Holder holder(project_roots());
  ExecPolicy policy;
  policy.exec_enabled = true;

  policy.exec_scope = ExecScope::Global;
  EXPECT_EQ(policy::apply_to_executor_with(holder, policy, home, project_, {}, {}),
            (std::vector<std::string>{home.string(), "/"}));
  ASSERT_TRUE(holder.current.guard());
  EXPECT_EQ(holder.current.guard()->mode(), SensitiveMode::Confirm);

  policy.exec_scope = ExecScope::Custom;  // no roots listed: the project folder
  fs::path extra = fs::canonical(outside_);
  // "sub" is missing from the result because it lies below project_. Applying a policy drops
  // nested folders, whereas Roots::create keeps them.
  EXPECT_EQ(policy::apply_to_executor_with(holder, policy, home, project_, {extra, project_ / "sub"}, {}),
            (std::vector<std::string>{project_.string(), extra.string()}));

  // Nothing usable: the roots in force stay as they were.
  policy.exec_roots = {(tmp_ / "gone").string()};
  int sets = holder.sets;
  EXPECT_EQ(policy::apply_to_executor_with(holder, policy, home, project_, {}, {}),
            (std::vector<std::string>{project_.string(), extra.string()}));
  // The returned list would look the same if the old roots had been set once more; the unchanged
  // count shows that set_roots was not called.
  EXPECT_EQ(holder.sets, sets);
}

TEST(JoinRel, AddsOneComponentPerNonEmptyPart) {
  EXPECT_EQ(policy::join_rel("/h", "Library/Application Support/Google/Chrome"),
            fs::path("/h/Library/Application Support/Google/Chrome"));
  // Leading slashes must go before joining, since std::filesystem replaces the left side when the
  // right one is absolute: "/h" / "/a" gives "/a".
  EXPECT_EQ(policy::join_rel("/h", "//a///b/"), fs::path("/h/a/b"));
}

}  // namespace
