// Admission of extra directories, their merge into roots and the hello, and the result word of
// a finished request's record.

#include <gtest/gtest.h>

#include "json/write.h"
#include "local_exec/folders/extra_dirs.h"
#include "local_exec/records/exec_records.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Pins down, through tables of inputs and expected outputs, how extra directories are admitted,
// merged into the roots and written into the hello, and which word a request's final state maps
// to. The directory check returns either success or an error with a reason and a message, and the
// first matching rule decides. The merge and hello tests call their functions twice to cover
// different starting states. The last test builds a request state per row and compares only the
// resulting word.
TEST(ExtraDirsCheck, RefusalReasonsInRuleOrder) {
  const fs::path home = "/Users/a";
  const fs::path project = "/Users/a/src/app";
  const std::vector<fs::path> others = {"/data/shared"};
  struct Case {
    fs::path candidate;
    std::string_view reason;  // empty: accepted
    std::string_view message;
  };
  // Overlap counts in both directions, so a parent of the project is refused as well as a child.
  // Paths compare by whole components: /Users/a/src/app2 shares a text prefix with
  // /Users/a/src/app but is accepted.
  const Case cases[] = {
      {"/", "too_broad", "too broad"},
      {"/.", "too_broad", "too broad"},
      {"/Users/a/", "too_broad", "too broad"},
      {"/Users/a/.ssh/keys", "sensitive", "sensitive location"},
      {"/Users/a/Library", "sensitive", "sensitive location"},
      {"/Users/a/src/app/docs", "overlaps_project", "overlaps project folder"},
      {"/Users/a/src", "overlaps_project", "overlaps project folder"},
      {"/data/shared/x", "overlaps_extra", "overlaps another extra dir"},
      {"/data", "overlaps_extra", "overlaps another extra dir"},
      {"/Users/a/src/app2", "", ""},
      {"/Users/a/src/other", "", ""},
      {"/data/shared2", "", ""},
  };
  for (const auto& c : cases) {
    auto got = extra_dirs::check_dir(c.candidate, home, project, others);
    if (c.reason.empty()) {
      EXPECT_TRUE(got.has_value()) << c.candidate << " " << got.error().reason;
    } else {
      // ASSERT ends the test here if the directory was accepted, because error() below may only be
      // read when there is no value.
      ASSERT_FALSE(got.has_value()) << c.candidate;
      EXPECT_EQ(got.error().reason, c.reason) << c.candidate;
      EXPECT_EQ(got.error().message, c.message) << c.candidate;
    }
  }
  // The home folder is both too broad and holds sensitive locations: the first rule decides.
  EXPECT_EQ(extra_dirs::check_dir("/Users/a", "/Users/a", project, {}).error().reason, "too_broad");
}

TEST(ExtraDirsMerge, AppendsExistingFoldersNotAlreadyInside) {
  testing_support::TempDir t;
  for (auto d : {"p/sub", "q/x"}) fs::create_directories(t / d);
  testing_support::write_file(t / "file");
  // p/sub already lies inside root p, q is appended, q/x then lies inside the q just added, and
  // the last two are not existing folders, so only p and q remain.
  auto merged = extra_dirs::merge_roots({t / "p"}, {t / "p/sub", t / "q", t / "q/x", t / "missing", t / "file"});
  EXPECT_EQ(merged, (std::vector<fs::path>{t / "p", t / "q"}));
  // A root inside a later extra directory stays; the roots keep their order.
  merged = extra_dirs::merge_roots({t / "q/x", t / "p"}, {t / "q"});
  EXPECT_EQ(merged, (std::vector<fs::path>{t / "q/x", t / "p", t / "q"}));
}

TEST(ExtraDirsHello, PutsTheListOnlyWhenNotEmpty) {
  json::Object hello;
  hello.push_back("type", "hello");
  // An empty list must add no key at all; the same object is reused for the second call.
  extra_dirs::put_hello_json(hello, {});
  EXPECT_EQ(json::to_string(hello), R"({"type":"hello"})");
  // Empty third and fourth fields are left out of the JSON, as the first entry shows.
  std::vector<local_exec::ExtraDir> dirs = {{"/d/one", "one", "", ""}, {"/d/two", "two", "docs", "src_2"}};
  extra_dirs::put_hello_json(hello, dirs);
  EXPECT_EQ(json::to_string(hello),
            R"({"type":"hello","extra_dirs":[{"path":"/d/one","name":"one"},{"path":"/d/two","name":"two","note":"docs","source_id":"src_2"}]})");
  EXPECT_EQ(extra_dirs::paths(dirs), (std::vector<fs::path>{"/d/one", "/d/two"}));
  // A path that does not exist comes back unchanged, with its trailing ".." unresolved.
  EXPECT_EQ(extra_dirs::canon_or("/no/such/dir/.."), fs::path("/no/such/dir/.."));
}

TEST(ExecRecordResult, WordOfEachStatus) {
  struct Case {
    std::string op, status;
    std::optional<std::string> error_code;
    std::optional<std::int64_t> exit_code;
    std::string_view word;
  };
  // A nonzero exit code turns ok into failed for exec but not for read. An error code is ignored
  // while the status is ok; otherwise denied and path_denied both give denied, while protocol
  // stays failed.
  const Case cases[] = {
      {"exec", "ok", {}, 2, "failed"},
      {"exec", "ok", {}, 0, "ok"},
      {"read", "ok", {}, 2, "ok"},
      {"exec", "ok", "denied", {}, "ok"},
      {"exec", "running", {}, {}, "running"},
      {"exec", "timed_out", "timeout", {}, "timeout"},
      {"read", "cancelled", "cancelled", {}, "cancelled"},
      {"read", "interrupted", "interrupted", {}, "interrupted"},
      {"read", "failed", "path_denied", {}, "denied"},
      {"exec", "error", "denied", {}, "denied"},
      {"exec", "failed", "protocol", {}, "failed"},
  };
  for (const auto& c : cases) {
    local_exec::RequestState s;
    s.op = c.op;
    s.status = c.status;
    s.error_code = c.error_code;
    s.exit_code = c.exit_code;
    EXPECT_EQ(local_exec::to_word(exec_records::result_of(s)), c.word) << c.op << " " << c.status;
  }
}

}  // namespace
