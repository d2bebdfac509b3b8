// Start claims: one start per session at a time, the newest queued start wins, a close asked
// for meanwhile lands when the running start ends; and the roles that count of a listing.

#include <gtest/gtest.h>

#include "local_exec/desktop_starts.h"

namespace {

using desktop::ExecJob;
using desktop::Finish;
using desktop::MachineJob;

TEST(DesktopStarts, ClaimsQueueTheNewestJobAndCancelsWaitForTheEnd) {
  desktop::Starts starts;
  EXPECT_TRUE(starts.claim("s", ExecJob{}));
  EXPECT_FALSE(starts.claim("s", ExecJob{true}));
  EXPECT_FALSE(starts.claim("s", MachineJob{{"dispatch"}, "p", std::nullopt, false}));  // replaces the queued one
  EXPECT_TRUE(starts.claim("other", ExecJob{}));                                        // sessions are separate

  Finish f = starts.finish("s");
  ASSERT_EQ(f.kind, Finish::Kind::Next);
  ASSERT_TRUE(std::holds_alternative<MachineJob>(*f.next));
  EXPECT_EQ(std::get<MachineJob>(*f.next).project_id, "p");
  EXPECT_FALSE(starts.claim("s", ExecJob{}));  // still held by the runner

  starts.cancel("s", "parked");  // drops that queued job
  f = starts.finish("s");
  EXPECT_EQ(f.kind, Finish::Kind::Cancelled);
  EXPECT_EQ(f.reason, "parked");
  EXPECT_TRUE(starts.claim("s", ExecJob{}));  // released

  starts.cancel("s", "parked");
  EXPECT_FALSE(starts.claim("s", ExecJob{true}));  // a claim after a cancel clears it
  EXPECT_EQ(starts.finish("s").kind, Finish::Kind::Next);
  EXPECT_EQ(starts.finish("s").kind, Finish::Kind::Done);

  starts.cancel("idle", "parked");  // nothing runs: nothing is kept
  EXPECT_EQ(starts.finish("idle").kind, Finish::Kind::Done);
  EXPECT_TRUE(starts.claim("idle", ExecJob{}));
}

TEST(DesktopStarts, RolesOfAListedSession) {
  struct Case {
    std::vector<std::string> listed;
    std::vector<std::string> roles;
  };
  for (const Case& c : {Case{{}, {"exec"}}, Case{{"Exec"}, {"exec"}}, Case{{"mcp", "dispatch", "mcp"}, {"dispatch", "mcp"}},
                        Case{{"exec", "viewer"}, {"exec"}}, Case{{"mcp", "exec"}, {"exec", "mcp"}}}) {
    EXPECT_EQ(desktop::roles_of(c.listed), c.roles) << c.listed.size();
  }
}

}  // namespace
