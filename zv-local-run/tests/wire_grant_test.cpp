// The stored grant and extra-directory texts: exact written bytes, reading back from text
// (with positions and repeated keys), and the listing of granted sessions.

#include <gtest/gtest.h>

#include "local_exec/folders/extra_dir.h"
#include "local_exec/folders/grant.h"
#include "json/parse.h"
#include "json/write.h"
#include "store/store.h"
#include "wire_cases.h"

namespace {

using namespace local_exec;

// Leaves project_id, workdir, last_active_at and dead unset, so each test can show what happens
// when one of them is filled in.
Grant sample_grant() {
  Grant g;
  g.session_id = "s1";
  g.scope = Scope::Project;
  g.roots = {"/p"};
  g.granted_at = 5;
  return g;
}

TEST(WireGrant, WrittenBytes) {
  // Unset fields are written in two ways: project_id and workdir as null, last_active_at and dead
  // by leaving out the key. The text is compared byte for byte, so mixing up the two fails here.
  Grant g = sample_grant();
  EXPECT_EQ(g.serialize(),
            R"({"session_id":"s1","project_id":null,"scope":"project","roots":["/p"],)"
            R"("granted_at":5,"workdir":null})");
  g.last_active_at = 9;
  g.dead = "session_gone";
  EXPECT_EQ(g.serialize(),
            R"({"session_id":"s1","project_id":null,"scope":"project","roots":["/p"],)"
            R"("granted_at":5,"workdir":null,"last_active_at":9,"dead":"session_gone"})");
  g.project_id = "p1";
  g.workdir = "/p/w";
  g.scope = Scope::Machine;
  // Empty roots are still written, as [], because reading requires the key.
  g.roots.clear();
  g.granted_at = -5;
  EXPECT_EQ(g.serialize(),
            R"({"session_id":"s1","project_id":"p1","scope":"machine","roots":[],)"
            R"("granted_at":-5,"workdir":"/p/w","last_active_at":9,"dead":"session_gone"})");
}

// What is written reads back to the same record and the same bytes.
TEST(WireGrant, RoundTripsByteForByte) {
  // The values are chosen to be easily lost: a quote and a line break that need escaping, letters
  // outside ASCII, a negative time, and an empty dead, which is set and must not come back as
  // unset.
  Grant g = sample_grant();
  g.project_id = "p\"1\n";
  g.workdir = "/Users/名前/w";
  g.last_active_at = -1;
  g.dead = "";
  for (const Grant& in : {sample_grant(), g}) {
    std::string text = in.serialize();
    auto back = Grant::from_json_text(text);
    ASSERT_TRUE(back) << back.error().to_string();
    // Comparing the text again covers all the fields at once, including the difference between
    // null and a missing key.
    EXPECT_EQ(back->serialize(), text);
  }
}

TEST(WireGrant, ReadingFromText) {
  // session_id, roots and granted_at are all that the object form needs; the scope falls back to
  // Project.
  auto g = Grant::from_json_text(R"({"session_id": "s1", "roots": [], "granted_at": 1})");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->scope, Scope::Project);
  EXPECT_FALSE(g->project_id);
  EXPECT_FALSE(g->workdir);
  EXPECT_FALSE(g->last_active_at);
  EXPECT_FALSE(g->dead);

  // The positions are session, project, scope, roots and time. The three fields after them may be
  // left off the end.
  auto a = Grant::from_json_text(R"(["s1", null, "machine", ["/"], 7])");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->scope, Scope::Machine);
  EXPECT_EQ(a->roots, std::vector<std::string>{"/"});
  EXPECT_FALSE(a->project_id);

  // An empty string is a value and null is none: the first gives a grant with dead set to "", the
  // second one with dead unset.
  auto dead = Grant::from_json_text(R"({"session_id":"s","roots":[],"granted_at":1,"dead":""})");
  ASSERT_TRUE(dead);
  EXPECT_EQ(dead->dead, "");
  auto alive = Grant::from_json_text(R"({"session_id":"s","roots":[],"granted_at":1,"dead":null})");
  ASSERT_TRUE(alive);
  EXPECT_FALSE(alive->dead);
  auto scoped =
      Grant::from_json_text(R"({"session_id":"s","roots":[],"granted_at":1,"scope":{"machine":null}})");
  ASSERT_TRUE(scoped);
  EXPECT_EQ(scoped->scope, Scope::Machine);
  // Space after the value is allowed, unlike other characters. This is an ordinary literal because
  // \n and \t would stay as backslashes in a raw one.
  EXPECT_TRUE(Grant::from_json_text("{\"session_id\":\"s\",\"roots\":[],\"granted_at\":1}\n \t"));
}

TEST(WireGrant, RefusalsFromText) {
  // Columns count from 1. A missing field is reported at the closing brace, column 29 in the first
  // case, and a duplicate at the end of the second key, column 30. In the array form project_id
  // must be present, so ["s1"] stops at length 1. The scope may be absent, so ["s1", null] gets
  // past it and fails on the roots with length 3, the same as with the scope given. A ninth
  // element counts as trailing characters, at column 41 where it starts.
  wire_test::check_text_cases(
      [](const std::string& t) { return Grant::from_json_text(t); },
      {
          {R"({"session_id":"s","roots":[]})", "missing field `granted_at` at line 1 column 29"},
          {R"({"project_id":"p"})", "missing field `session_id` at line 1 column 18"},
          {R"({"granted_at":1})", "missing field `session_id` at line 1 column 16"},
          {R"({"session_id":"s","roots":[],"granted_at":1,"scope":"Machine"})",
           "unknown variant `Machine`, expected `project` or `machine` at line 1 column 61"},
          {R"({"session_id":"s","roots":[],"granted_at":1,"scope":null})",
           "expected value at line 1 column 53"},
          {R"({"session_id":"s","roots":[],"granted_at":1,"scope":{}})",
           "expected value at line 1 column 54"},
          {R"({"session_id":"s","roots":[],"granted_at":1,"dead":true})",
           "invalid type: boolean `true`, expected a string at line 1 column 55"},
          {R"({"session_id":"s","roots":[],"granted_at":1.0})",
           "invalid type: floating point `1.0`, expected i64 at line 1 column 45"},
          {R"({"session_id":"s","roots":[],"granted_at":"1"})",
           R"(invalid type: string "1", expected i64 at line 1 column 45)"},
          {R"({"session_id":"s","roots":[],"granted_at":1} x)", "trailing characters at line 1 column 46"},
          {R"({"session_id":"s","roots":[],"granted_at":1}{})", "trailing characters at line 1 column 45"},
          {R"({"session_id":"a","session_id":"b","roots":[],"granted_at":1})",
           "duplicate field `session_id` at line 1 column 30"},
          {R"(["s1"])", "invalid length 1, expected struct Grant with 8 elements at line 1 column 6"},
          {R"(["s1", null])",
           "invalid length 3, expected struct Grant with 8 elements at line 1 column 12"},
          {R"(["s1", null, "project"])",
           "invalid length 3, expected struct Grant with 8 elements at line 1 column 23"},
          {R"([])", "invalid length 0, expected struct Grant with 8 elements at line 1 column 2"},
          {R"(["s",null,"project",[],1,null,null,null,1])", "trailing characters at line 1 column 41"},
          {R"("s1")", R"(invalid type: string "s1", expected struct Grant at line 1 column 4)"},
      });
}

TEST(WireGrant, TheStoreReadsWithTheSameRules) {
  auto store = store::Store::memory();
  ASSERT_TRUE(store);
  // Neither text contains spaces: the messages include columns, and a value that was parsed and
  // stored no longer has the spacing it came with.
  for (const char* text : {R"(["s1"])", R"(["s1",null])"}) {
    ASSERT_TRUE(store->put("local_exec.grant.s1", *json::parse(text)));
    auto got = store->get<Grant>("local_exec.grant.s1");
    ASSERT_FALSE(got) << text;
    // The store's error carries the complete text of the reader's refusal, position included, in
    // its message.
    EXPECT_EQ(got.error().message, Grant::from_json_text(text).error().to_string()) << text;
  }
}

TEST(WireExtraDir, WrittenBytesAndRoundTrip) {
  // The four members are path, name, note and source_id. The last two are plain strings, and an
  // empty one means that its key is not written.
  ExtraDir a{"/x", "x", "", ""};
  ExtraDir b{"/x", "x", "n", ""};
  ExtraDir c{"/y", "y", "", "src-1"};
  EXPECT_EQ(json::to_string(a.serialize()), R"({"path":"/x","name":"x"})");
  EXPECT_EQ(json::to_string(b.serialize()), R"({"path":"/x","name":"x","note":"n"})");
  EXPECT_EQ(ExtraDir::list_to_json_text({a, b}),
            R"([{"path":"/x","name":"x"},{"path":"/x","name":"x","note":"n"}])");
  // No folders give an empty array, which the reader accepts again.
  EXPECT_EQ(ExtraDir::list_to_json_text({}), "[]");

  std::string text = ExtraDir::list_to_json_text({a, b, c});
  auto back = ExtraDir::list_from_json_text(text);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[2].source_id, "src-1");
  // Only the third folder has a source id and only the second a note, so equal text also shows
  // that neither moved to another entry.
  EXPECT_EQ(ExtraDir::list_to_json_text(*back), text);
}

TEST(WireExtraDir, ReadingStoredLists) {
  auto read = [](const std::string& t) { return ExtraDir::list_from_json_text(t); };
  // An entry is an object or an array of two to four elements, and a list may mix them. A note may
  // be absent but not null. Columns count from the start of the whole list: the entry lacking a
  // name ends at column 14, and the fifth element of the long one starts at column 18. An object
  // in place of the list is refused at column 0.
  wire_test::check_text_cases(read, {
      {R"([])", "ok"},
      {R"([{"path":"/x","name":"x"},["/y","y"],["/z","z","n","s"]])", "ok"},
      {R"([{"path":"/x"}])", "missing field `name` at line 1 column 14"},
      {R"([{"path":"/x","name":"x","note":null}])",
       "invalid type: null, expected a string at line 1 column 36"},
      {R"([["/x"]])", "invalid length 1, expected struct ExtraDir with 4 elements at line 1 column 7"},
      {R"([["/x","x","","",""]])", "trailing characters at line 1 column 18"},
      {R"([7])", "invalid type: integer `7`, expected struct ExtraDir at line 1 column 2"},
      {R"({"path":"/x","name":"x"})",
       "invalid type: map, expected a sequence at line 1 column 0"},
      {R"([{"path":"/x","path":"/y","name":"x"}])", "duplicate field `path` at line 1 column 20"},
  });

  // The second element is at fault: no list, and the refusal names its index for the log.
  auto bad = read(R"([{"path":"/x","name":"x"},{"name":"y"}])");
  ASSERT_FALSE(bad);
  // Message and path are separate from the position, which only the full text from to_string adds.
  EXPECT_EQ(bad.error().message, "missing field `path`");
  EXPECT_EQ(bad.error().where, "[1]");
}

TEST(WireGrant, SessionsOfStoredKeys) {
  EXPECT_EQ(grants::key_grant("s1"), "local_exec.grant.s1");
  // A key that is nothing but the prefix gives an empty session id; it is kept, not skipped, so
  // callers can meet one. The ids come out in the order of the keys.
  EXPECT_EQ(grants::session_ids({"local_exec.grant.", "local_exec.grant.a", "local_exec.grant.b"}),
            (std::vector<std::string>{"", "a", "b"}));
}

}  // namespace
