// The session's decisions as tables: one path against the base, the plan of a whole session,
// settling and refused pushes, and the checks of the runner's changes.

#include <gtest/gtest.h>

#include "json/parse.h"
#include "sync_engine/conflict_copy.h"
#include "sync_engine/incoming.h"
#include "sync_engine/plan.h"
#include "sync_engine/session.h"

namespace sync_engine {
namespace {

// Digest-shaped contents used by convention in the tables: `A` is what both sides last agreed on,
// `C` the cloud's version and `L` the local one. `planned_queue` prints the first letter of a
// digest, so they show up there as a, c and e.
const std::string A(64, 'a'), C(64, 'c'), L(64, 'e');

// The default size of 10 matches the size that most runner entries in the tables give, so a row
// differs by content alone unless it passes a size.
LocalEntry plan_file(const std::string& sha, std::uint64_t size = 10) {
  LocalEntry e;
  e.sha256 = sha;
  e.size = size;
  e.mode = 0644;
  return e;
}

// The name under which a cloud version of `path` is kept beside the local file. The default stamp
// keeps it the same on each call, so tables can use it as a key. The result is dereferenced
// unchecked: pass a path for which a copy name exists.
std::string cloud_copy(std::string_view path) {
  return *sync_engine::conflict_copy(path, conflict::CopySide::Cloud, conflict::CopyStamp{}, 1);
}

// A directory is marked by the text `dir` in place of a digest, the same marker that the runner
// entries and the bases in the tables use.
LocalEntry plan_dir() {
  LocalEntry e;
  e.sha256 = "dir";
  e.is_dir = true;
  return e;
}

// One path decided from three digests: the agreed base, what is here now, and what the cloud
// sends. If the incoming content equals the base, only this side changed and its state is kept,
// with its digest in the answer, or an empty one after a local delete. A local delete gives way to
// a new cloud version.
TEST(SyncPlan, DecideTable) {
  using K = Decision::Kind;
  struct Case {
    std::optional<std::string> base, current;
    std::string incoming;
    bool confirm;
    Decision want;
  };
  // Columns are base, current, incoming, confirm and the wanted decision. A change that needs
  // confirmation is never applied directly: the rows with `confirm` set become a copy, marked as
  // such, even where the local file is absent or still at the base.
  const std::vector<Case> cases = {
      {std::nullopt, C, C, false, {K::Same, false, {}}},
      {A, std::nullopt, A, false, {K::Keep, false, ""}},
      {A, std::nullopt, C, false, {K::Apply, false, {}}},
      {std::nullopt, std::nullopt, C, true, {K::Copy, true, {}}},
      {A, A, C, false, {K::Apply, false, {}}},
      {A, A, C, true, {K::Copy, true, {}}},
      {A, L, A, false, {K::Keep, false, L}},
      {A, L, C, false, {K::Copy, false, {}}},
      {std::nullopt, L, C, false, {K::Copy, false, {}}},
  };
  for (const auto& c : cases) {
    SyncBase base;
    if (c.base) base["p"] = *c.base;
    EXPECT_EQ(decide(base, "p", c.incoming, c.current, c.confirm), c.want) << c.incoming << " " << c.current.value_or("-");
  }
}

// Holds the book together with the base and the summary that planning also writes to, so that a
// test can go on with acks and refusals on the same state.
struct Planned {
  SessionBook book;
  SyncBase base;
  SyncSummary summary;
};

// Plans twice on purpose. While the runner's list is incomplete, `plan` must return false, and
// anything that early call left behind would show up in the results of the second, which does the
// planning.
Planned run_plan(LocalManifest local, std::map<std::string, RemoteEntry, std::less<>> runner, SyncBase base,
                 Direction direction = Direction::Push) {
  Planned p;
  p.book.direction = direction;
  p.book.local = std::move(local);
  p.book.runner = std::move(runner);
  p.base = std::move(base);
  p.book.local_sent = true;
  EXPECT_FALSE(p.book.plan(p.base, p.summary));
  p.book.runner_complete = true;
  EXPECT_TRUE(p.book.plan(p.base, p.summary));
  return p;
}

// Prints the queue in its order and then the waiting pushes as `later:`. After the @ comes the
// first letter of the version the push expects to replace, or nothing if it expects no file:
// `put:a@a ` replaces `A`, `put:a@ ` creates the file. The trailing space belongs to the expected
// strings.
std::string planned_queue(const SessionBook& b) {
  std::string s;
  for (const Out& o : b.queue) s += (o.del ? "del:" : "put:") + o.path + "@" + o.base_sha256.substr(0, 1) + " ";
  for (const auto& [p, o] : b.deferred) s += "later:" + p + "@" + o.base_sha256.substr(0, 1) + " ";
  return s;
}

TEST(SyncPlan, PlanTable) {
  struct Case {
    std::string name;
    LocalManifest local;
    std::map<std::string, RemoteEntry, std::less<>> runner;
    SyncBase base;
    Direction direction;
    std::string want_queue;
    SyncBase want_base;
    std::set<std::string, std::less<>> want_receive, want_kept;
  };
  // Where both sides changed, the push waits as `later:a@c `: it is based on `C`, what the cloud
  // holds now, and not on the old base `A`. A pull row queues nothing, and a path still at the
  // base in the cloud is `kept` instead. In the last row `n` has objects but no refs, so it is no
  // repository and its files move, as do `t/README` and `t/notes`, which are not repository parts.
  const std::vector<Case> cases = {
      {"same, no base", {{"a", plan_file(C)}}, {{"a", {C, 10}}}, {}, Direction::Push, "", {{"a", C}}, {}, {}},
      {"deleted here, cloud at base", {}, {{"a", {A, 10}}}, {{"a", A}}, Direction::Push, "del:a@a ", {{"a", A}}, {}, {"a"}},
      {"deleted here, cloud changed", {}, {{"a", {C, 10}}}, {{"a", A}}, Direction::Push, "", {{"a", A}}, {"a"}, {}},
      {"both changed", {{"a", plan_file(L)}}, {{"a", {C, 10}}}, {{"a", A}}, Direction::Push, "later:a@c ", {{"a", A}}, {"a"}, {}},
      {"no base, both present", {{"a", plan_file(L)}}, {{"a", {C, 10}}}, {}, Direction::Push, "later:a@c ", {}, {"a"}, {}},
      {"changed here only", {{"a", plan_file(L)}}, {{"a", {A, 10}}}, {{"a", A}}, Direction::Push, "put:a@a ", {{"a", A}}, {}, {"a"}},
      {"new here", {{"a", plan_file(L)}}, {}, {}, Direction::Push, "put:a@ ", {}, {}, {}},
      {"pull takes nothing up", {{"a", plan_file(L)}, {"b", plan_file(L)}}, {{"a", {A, 10}}}, {{"a", A}}, Direction::Pull, "", {{"a", A}}, {}, {"a"}},
      {"pull deletes nothing", {}, {{"a", {A, 10}}}, {{"a", A}}, Direction::Pull, "", {{"a", A}}, {}, {"a"}},
      {"pull keeps a case-only rename", {{"A", plan_file(A)}}, {{"a", {A, 10}}}, {{"a", A}}, Direction::Pull, "", {{"a", A}}, {}, {"a"}},
      {"pull keeps an edit beside a cloud edit", {{"a", plan_file(L)}, {"b", plan_file(A)}}, {{"a", {A, 10}}, {"b", {C, 10}}},
       {{"a", A}, {"b", A}}, Direction::Pull, "", {{"a", A}, {"b", A}}, {"b"}, {"a"}},
      {"cloud version already in its copy here", {{"a", plan_file(L)}, {cloud_copy("a"), plan_file(C)}}, {{"a", {C, 10}}},
       {{"a", A}}, Direction::Pull, "", {{"a", A}}, {}, {}},
      {"gone on both sides", {}, {}, {{"a", A}}, Direction::Push, "", {}, {}, {}},
      {"directory here, file there", {{"d", plan_dir()}}, {{"d", {C, 10}}}, {}, Direction::Push, "", {}, {"d"}, {}},
      {"runner directory", {}, {{"d", {"dir", 0}}}, {}, Direction::Push, "", {}, {}, {}},
      {"base directory kept, nothing deleted", {{"d", plan_dir()}}, {{"d", {"dir", 0}}, {"e", {"dir", 0}}},
       {{"d", "dir"}, {"e", "dir"}, {"gone", "dir"}}, Direction::Push, "", {{"d", "dir"}, {"e", "dir"}, {"gone", "dir"}}, {}, {}},
      // HEAD here, objects and refs in the cloud: together a repository, of which nothing moves.
      {"repository made of both sides",
       {{"t", plan_dir()}, {"t/HEAD", plan_file(L)}, {"t/config", plan_file(L)}, {"t/README", plan_file(L)},
        {"n/HEAD", plan_file(L)}},
       {{"t/objects/o", {C, 10}}, {"t/refs", {"dir", 0}}, {"t/config", {C, 10}}, {"t/hooks/h", {C, 10}},
        {"t/notes", {C, 10}}, {"n/objects/o", {C, 10}}},
       {{"t/config", A}}, Direction::Push, "put:n/HEAD@ put:t/README@ ", {{"t/config", A}}, {"n/objects/o", "t/notes"}, {}},
  };
  for (const auto& c : cases) {
    Planned p = run_plan(c.local, c.runner, c.base, c.direction);
    EXPECT_EQ(planned_queue(p.book), c.want_queue) << c.name;
    // The base may change while planning: content equal on both sides is entered, and a file gone
    // from both is dropped, but a directory entry stays even when the directory is gone.
    EXPECT_EQ(p.base, c.want_base) << c.name;
    EXPECT_EQ(p.book.to_receive, c.want_receive) << c.name;
    // `to_receive` holds the session open until each path is settled, while `kept` paths expect no
    // change; a path in the wrong set could make the session wait for something that does not
    // come.
    EXPECT_EQ(p.book.kept, c.want_kept) << c.name;
  }
}

// The three ways a session once went wrong (found by the property test): a waiting push sent
// over a cloud version that was refused, not copied; a late change of the version our push
// replaced taken over ours; and a file left out for a clash that our own delete cleared.
TEST(SyncPlan, RefusedVersionsStaleChangesAndClearedClashes) {
  using Skips = std::map<std::string, std::string, std::less<>>;
  {
    Planned p = run_plan({{"a", plan_file(L)}}, {{"a", {C, 10}}}, {{"a", A}});
    ASSERT_EQ(planned_queue(p.book), "later:a@c ");
    // Refusing comes before settling, because settling is what turns a waiting push loose. After a
    // refusal it must release nothing: the cloud's version `C` was not saved in a copy, and the
    // push would overwrite it.
    p.book.refused("a", "too_large", p.summary);
    p.book.settle("a");
    EXPECT_EQ(planned_queue(p.book), "");
    EXPECT_EQ(p.summary.skipped.entries(), (Skips{{"a", "too_large"}}));
    EXPECT_EQ(p.summary.failed, 1u);
  }
  {
    Planned p = run_plan({{"a", plan_file(L)}}, {{"a", {A, 10}}}, {{"a", A}});
    ASSERT_EQ(planned_queue(p.book), "put:a@a ");
    // The ack moves the base of `a` from `A` to `L`. That is why `C` is simply applied below:
    // against the old base both sides would count as changed and the result would be a copy.
    p.book.on_acked(p.book.queue.front(), p.base, p.summary);
    IncomingChange c;
    c.id = "r1";
    c.path = "a";
    c.op = "put";
    c.sha256 = A;
    c.size = 10;
    const LocalState current = std::optional<std::string>(L);
    // Reads `c` by reference and judges anew at each call, so changing the digest between calls is
    // enough to try another version.
    auto step = [&] { return keep_planned(p.book, c, current, judge(c, current, p.base, p.book.file_limit)); };
    // `judge` alone would take the old content `A`, since the local file now equals the base;
    // `keep_planned` turns that into a conflict that names the local digest `L`.
    EXPECT_EQ(step(), (ChangeStep{ChangeStep::Kind::Reject, "conflict", L, false}));
    c.sha256 = C;  // a newer cloud version is judged as any other
    EXPECT_EQ(step().kind, ChangeStep::Kind::Apply);
  }
  {
    // The local file `d` cannot go up while the cloud has a folder there, but the only file in
    // that folder was deleted here. Once that delete is acked the clash may be gone, so a new
    // round is asked for to try `d` again.
    Planned p = run_plan({{"d", plan_file(L)}}, {{"d", {"dir", 0}}, {"d/x", {A, 10}}}, {{"d/x", A}});
    ASSERT_EQ(planned_queue(p.book), "del:d/x@a ");
    EXPECT_EQ(p.summary.skipped.entries(), (Skips{{"d", "directory_clash"}}));
    p.book.on_acked(p.book.queue.front(), p.base, p.summary);
    EXPECT_TRUE(p.book.another_round);
  }
}

TEST(SyncPlan, CountsAndTheFileLimit) {
  // A kept path counts neither as a file nor as bytes to receive; the push does.
  Planned kept = run_plan({{"a", plan_file(L, 7)}}, {{"a", {A, 100}}}, {{"a", A}});
  // The total is one file and 7 bytes, the size of the local push; the 100 bytes of the cloud's
  // version are left out. In the next plan the same 100 bytes do count, as that file is received.
  EXPECT_EQ(kept.book.progress, (Progress{0, 1, 0, 7}));
  Planned pulled = run_plan({}, {{"n", {C, 100}}}, {});
  EXPECT_EQ(pulled.book.progress, (Progress{0, 1, 0, 100}));

  // The limit is inclusive: a file of exactly the limit is queued, and one byte more makes it a
  // failure that is counted but never pushed.
  Planned big = run_plan({{"big", plan_file(L, kDefaultFileLimit + 1)}, {"fit", plan_file(C, kDefaultFileLimit)}}, {}, {});
  EXPECT_EQ(planned_queue(big.book), "put:fit@ ");
  EXPECT_EQ(big.summary.failed, 1u);
}

TEST(SyncPlan, SettleReleasesOnceAndFinishedWaitsForAll) {
  Planned p = run_plan({{"a", plan_file(L)}}, {{"a", {C, 10}}}, {{"a", A}});
  // Not finished while the cloud's version of `a` is awaited and our push for it waits behind
  // that.
  EXPECT_FALSE(p.book.finished(true));
  EXPECT_TRUE(p.book.settle("a"));
  EXPECT_EQ(p.book.queue.size(), 1u);
  // The released push is based on `C`, the version just settled, so the runner can accept it as a
  // replacement of what it holds.
  EXPECT_EQ(p.book.queue.front().base_sha256, C);
  // A second settle reports false, queues no second push and does not count the file as done
  // again.
  EXPECT_FALSE(p.book.settle("a"));
  EXPECT_EQ(p.book.queue.size(), 1u);
  EXPECT_EQ(p.book.progress.files_done, 1u);
  p.book.queue.clear();
  EXPECT_TRUE(p.book.finished(true));
  // An empty book is not enough: the caller's flag has to be true as well.
  EXPECT_FALSE(p.book.finished(false));
  EXPECT_EQ(p.book.next_id(), "c1");
  EXPECT_EQ(p.book.next_id(), "c2");
}

TEST(SyncPlan, APullEndsWithoutChangesForWhatItKeeps) {
  // Kept edits, deletes and versions already in a copy get no change from a runner whose side is
  // the base: only the cloud's own edit is waited for.
  Planned p = run_plan({{"edit", plan_file(L)}, {"b", plan_file(A)}, {"c", plan_file(L)}, {cloud_copy("c"), plan_file(C)}},
                       {{"edit", {A, 10}}, {"gone", {A, 10}}, {"b", {C, 10}}, {"c", {C, 10}}},
                       {{"edit", A}, {"gone", A}, {"b", A}, {"c", A}}, Direction::Pull);
  EXPECT_FALSE(p.book.finished(true));
  // `b` is the one path whose cloud version is new to this side. `edit` and `gone` are still at
  // the base in the cloud, and the cloud's version of `c` already lies in its copy here.
  p.book.settle("b");
  EXPECT_TRUE(p.book.finished(true));
}

TEST(SyncPlan, RefusedPushes) {
  SessionBook b;
  SyncSummary s;
  Out out{std::nullopt, "a", L, A, 10, 0644, 0, false};
  // A conflict means the push was based on a version the runner no longer holds, so sending it
  // again as it is would fail too; it is dropped and left to a new round's plan.
  b.on_rejected(out, "conflict", s);
  EXPECT_TRUE(b.another_round);
  EXPECT_TRUE(b.queue.empty());

  SessionBook c;
  // A checksum refusal puts the push back in the queue three times without asking for another
  // round; the fourth refusal gives up and asks for one. The requeued push is what gets refused
  // next, as in a real session, so whatever it carries along is kept.
  for (int i = 0; i < 3; ++i) {
    c.on_rejected(out, "checksum", s);
    ASSERT_EQ(c.queue.size(), 1u);
    out = c.queue.front();
    c.queue.clear();
    EXPECT_FALSE(c.another_round);
  }
  c.on_rejected(out, "checksum", s);
  EXPECT_TRUE(c.queue.empty());
  EXPECT_TRUE(c.another_round);

  SessionBook d;
  d.on_rejected(out, "", s);
  // `s` is shared by all three books, so a count of 1 also shows that the conflict and checksum
  // refusals above were not counted as failures. A refusal without a reason is final: the file
  // counts as done and no round follows.
  EXPECT_EQ(s.failed, 1u);
  EXPECT_EQ(d.progress.files_done, 1u);
  EXPECT_FALSE(d.another_round);
}

// Reads a change as it would come off the channel. `frame` must be a valid JSON object, since the
// parse result is not checked; `runner` supplies the mode where the frame has none.
IncomingChange change_of(const std::string& frame, const RunnerManifest& runner = {}) {
  auto v = json::parse(frame);
  return IncomingChange::read(v->as_object(), runner);
}

TEST(SyncIncoming, ReadsModesAndConfirmation) {
  // Only the permission bits survive: 2541 is 04755, and the set-user-ID bit is cut off to leave
  // 0755. The mode is taken from the frame first, as a number or as octal text, then from the
  // runner's list, and else is 0644.
  EXPECT_EQ(change_of(R"({"id":"1","path":"a","mode":2541})").mode, 0755u);  // 0o4755
  EXPECT_EQ(change_of(R"({"id":"1","path":"a","mode":"0o600"})").mode, 0600u);
  EXPECT_EQ(change_of(R"({"id":"1","path":"a"})", {{"a", RemoteEntry{"h", 1, 0700}}}).mode, 0700u);
  EXPECT_EQ(change_of(R"({"id":"1","path":"a"})").mode, 0644u);
  EXPECT_TRUE(change_of(R"({"id":"1","path":".claude/settings.json"})").requires_confirm);
  EXPECT_TRUE(change_of(R"({"id":"1","path":"a","requires_confirm":true})").requires_confirm);
  // Only a real boolean asks for confirmation; the text `yes` does not. A sensitive path, as
  // above, needs it without any flag.
  EXPECT_FALSE(change_of(R"({"id":"1","path":"a","requires_confirm":"yes"})").requires_confirm);
  EXPECT_EQ(change_of(R"({"id":"1","path":"a"})").kind, "file");
}

// The checks that need no view of the local disk. They end a change early or hand it on as
// `LookAtLocal`. A missing id is a failure of the exchange, not a rejection, and a change that
// came from this very device is acked without a look.
TEST(SyncIncoming, FirstChecks) {
  using K = ChangeStep::Kind;
  ChannelTicket ticket;
  ticket.user_excludes = {"*.log"};
  const zv_filter::Filter filter = make_filter(ticket, 2);
  const std::vector<std::pair<std::string, ChangeStep>> cases = {
      {R"({"op":"put","path":"a"})", {K::Fail, "change without id", std::nullopt, false}},
      {R"({"id":"1","op":"put","path":""})", {K::Reject, "path_invalid", std::nullopt, false}},
      {R"({"id":"1","op":"put","path":"a/../b"})", {K::Reject, "path_invalid", std::nullopt, false}},
      {R"({"id":"1","op":"delete","path":"a"})", {K::RejectNonPut, "conflict", std::nullopt, false}},
      {R"({"id":"1","op":"put","path":".git/config"})", {K::Reject, "filtered", std::nullopt, false}},
      {R"({"id":"1","op":"put","path":"x/app.log"})", {K::Reject, "filtered", std::nullopt, false}},
      {R"({"id":"1","op":"put","path":"x/.zv-sync-tmp-0123"})", {K::Reject, "filtered", std::nullopt, false}},
      {R"({"id":"1","op":"put","path":"t/hooks/pre-commit"})", {K::Reject, "filtered", std::nullopt, false}},
      {R"({"id":"1","op":"put","path":"t/HEAD"})", {K::Reject, "filtered", std::nullopt, false}},
      {R"({"id":"1","op":"put","path":"t/README"})", {K::LookAtLocal, {}, std::nullopt, false}},
      {R"({"id":"1","op":"put","path":"tools/HEAD"})", {K::LookAtLocal, {}, std::nullopt, false}},
      {R"({"id":"1","op":"put","path":"a","origin_device_id":"dev_me"})", {K::Ack, {}, std::nullopt, false}},
      {R"({"id":"1","op":"put","path":"a","origin_device_id":"dev_other"})", {K::LookAtLocal, {}, std::nullopt, false}},
  };
  // Names `t` as a repository folder, which filters `t/HEAD` and `t/hooks/pre-commit` but not
  // `t/README`. The name is matched as a whole folder, so `tools/HEAD` passes.
  const zv_filter::RepoFolders repos = {"t"};
  for (const auto& [frame, want] : cases) EXPECT_EQ(first_checks(change_of(frame), filter, "dev_me", repos), want) << frame;
}

TEST(SyncIncoming, JudgeAgainstTheLocalCopy) {
  using K = ChangeStep::Kind;
  // Paths not listed here have no base, so for them a missing local file means new, while for `a`
  // it means deleted here.
  const SyncBase base = {{"a", A}, {".claude/settings.json", A}};
  auto file = [](const std::string& path, const std::string& sha, std::uint64_t size = 3) {
    return change_of(R"({"id":"1","op":"put","path":")" + path + R"(","sha256":")" + sha + R"(","size":)" +
                     std::to_string(size) + "}");
  };
  const IncomingChange dir = change_of(R"({"id":"1","op":"put","path":"d","kind":"dir"})");
  const IncomingChange link = change_of(R"({"id":"1","op":"put","path":"l","kind":"symlink"})");
  // A look that found nothing, which differs from `refused` below, where the look itself failed
  // and nothing is known about the path.
  const LocalState absent = std::optional<std::string>();
  const LocalState here_dir = std::optional<std::string>("dir");
  const LocalState at_base = std::optional<std::string>(A);
  const LocalState changed = std::optional<std::string>(L);
  const LocalState refused = std::unexpected(TargetError::SymbolicLink);
  struct Case {
    std::string name;
    IncomingChange change;
    LocalState current;
    ChangeStep want;
  };
  // A conflict carries the digest of what is here: `L`, `dir` for a directory, or an empty text
  // after a local delete; other rejections carry none. The limit passed to `judge` is 100, so size
  // 100 is applied and 101 is refused. The sensitive paths become copies even where nothing
  // changed locally.
  const std::vector<Case> cases = {
      {"linked parent", file("a", C), refused, {K::Reject, "path_invalid", std::nullopt, false}},
      {"new directory", dir, absent, {K::MakeDir, {}, std::nullopt, false}},
      {"directory there", dir, here_dir, {K::Ack, {}, std::nullopt, false}},
      {"directory over a file", dir, changed, {K::Reject, "conflict", L, false}},
      {"symlink", link, absent, {K::Reject, "filtered", std::nullopt, false}},
      {"file over a directory", file("a", C), here_dir, {K::Reject, "conflict", "dir", false}},
      {"over the limit", file("a", C, 101), at_base, {K::Reject, "too_large", std::nullopt, false}},
      {"at the limit", file("a", C, 100), at_base, {K::Apply, {}, std::nullopt, false}},
      {"same content", file("a", L), changed, {K::Ack, {}, std::nullopt, true}},
      {"local change wins", file("a", A), changed, {K::Reject, "conflict", L, false}},
      {"local deletion wins", file("a", A), absent, {K::Reject, "conflict", "", false}},
      {"both changed", file("a", C), changed, {K::Copy, {}, std::nullopt, false}},
      {"sensitive, unchanged here", file(".claude/settings.json", C), at_base, {K::Copy, {}, std::nullopt, false}},
      {"sensitive, new", file(".github/workflows/ci.yml", C), absent, {K::Copy, {}, std::nullopt, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(judge(c.change, c.current, base, 100), c.want) << c.name;
}

// The whole decision the session carries out, with what the book, the base and the left-out
// paths take from it.
TEST(SyncIncoming, TheSessionsDecisionOnAChange) {
  using K = ChangeAction::Kind;
  const zv_filter::Filter filter = zv_filter::Filter::with_version(false, 2);
  // `more` replaces the end of the frame, so a case that passes it must give the size itself if it
  // needs one.
  auto put = [](const std::string& path, const std::string& sha, const std::string& more = R"(,"size":4)") {
    return change_of(R"({"id":"1","op":"put","path":")" + path + R"(","sha256":")" + sha + '"' + more + "}");
  };
  const std::string copy = cloud_copy("c");
  struct Case {
    std::string name;
    Direction direction;
    IncomingChange change;
    LocalView local;
    ChangeAction want;
    std::string base_after;  // the base's digest of the path afterwards
    std::string left_out;    // its reason afterwards
    std::uint64_t files_total = 0;
  };
  // These views hold only a state; the file-in-the-way row also sets the second field, which tells
  // a file of ours blocking the path apart from other failures.
  const LocalView at_base{std::optional<std::string>(A)};
  const LocalView changed{std::optional<std::string>(L)};
  // When the cloud's version of `c` already lies in a copy, the change is only acked. A pull then
  // moves the base to `C`, as nothing of ours goes up; a push leaves it at `A`, and so does a pull
  // whose change still needs confirmation.
  const std::vector<Case> cases = {
      {"delete names what is here", Direction::Push, change_of(R"({"id":"1","op":"delete","path":"a"})"), changed,
       {K::Reject, "conflict", L}, A},
      {"a failing look ends the session", Direction::Push, put("a", C), {std::unexpected(TargetError::Io)}, {K::LocalIo}, A},
      {"a link on the way", Direction::Pull, put("l/x", C), {std::unexpected(TargetError::SymbolicLink)},
       {K::Reject, "path_invalid", std::nullopt, false, "path_invalid"}, "", "path_invalid"},
      {"a file of ours in the way", Direction::Push, put("f/x", C), {std::unexpected(TargetError::NotADirectory), true},
       {K::Reject, "conflict", "", false, "directory_clash"}, "", "directory_clash"},
      {"a folder over a file of ours", Direction::Push, change_of(R"({"id":"1","op":"put","path":"a","kind":"dir"})"),
       changed, {K::Reject, "conflict", L, false, "directory_clash"}, A, "directory_clash"},
      {"too large", Direction::Push, put("a", C, R"(,"size":1000)"), at_base, {K::Reject, "too_large", std::nullopt, false, "too_large"},
       A, "too_large"},
      {"kept, yet a newer version", Direction::Push, put("k", C), changed, {K::ReceiveCopy, {}, std::nullopt, false, {}, true}, A, "", 1},
      {"a copy of it waits, pull", Direction::Pull, put("c", C), changed, {K::Ack, {}, std::nullopt, true}, C},
      {"a copy of it waits, push", Direction::Push, put("c", C), changed, {K::Ack}, A},
      {"a copy of it waits, to confirm", Direction::Pull, put("c", C, R"(,"size":4,"requires_confirm":true)"), changed, {K::Ack}, A},
  };
  for (const Case& c : cases) {
    SessionBook book;
    book.direction = c.direction;
    book.file_limit = 100;
    // `k` was kept by the plan and so not counted as a file to receive. When a newer version
    // arrives after all, it has to be added then, which is why its row expects a total of 1.
    book.kept = {"k"};
    // The copy of `c` lies on the runner's side only, not in the local list, and must still be
    // recognised by its name and its content `C`.
    book.runner = {{copy, RemoteEntry{C, 4}}};
    SyncBase base = {{"a", A}, {"k", A}, {"c", A}};
    SyncSummary summary;
    // Without a local view the answer is `Look` even for the delete, because its rejection has to
    // name the digest found here.
    EXPECT_EQ(decide_change(book, base, c.change, filter, "dev_me", nullptr).kind, K::Look) << c.name;
    const ChangeAction a = decide_change(book, base, c.change, filter, "dev_me", &c.local);
    EXPECT_EQ(a, c.want) << c.name;
    take_action(book, base, summary, c.change, a);
    // An empty text stands for no entry, here and for the left-out reason below, so a path that
    // was wrongly added to the base fails the comparison.
    EXPECT_EQ(base.contains(c.change.path) ? base.at(c.change.path) : "", c.base_after) << c.name;
    const auto& skipped = summary.skipped.entries();
    EXPECT_EQ(skipped.contains(c.change.path) ? skipped.at(c.change.path) : "", c.left_out) << c.name;
    EXPECT_EQ(book.progress.files_total, c.files_total) << c.name;
  }
}

}  // namespace
}  // namespace sync_engine
