// Conflict copy names and paths, exactly as they are written into the user's folder.

#include <gtest/gtest.h>

#include "conflict/conflict_copy.h"

namespace conflict {
namespace {

// Pins down the exact text of copy names and the checks around copy paths. The fixed stamp keeps
// clock and time zone out of the results, and its one-digit month, day, hour and minute show the
// zero padding. Both tests share it.
const CopyStamp kStamp{2025, 3, 4, 9, 5};

TEST(ConflictCopyNames, Table) {
  struct Case {
    std::string name;
    CopySide side;
    std::uint32_t number;
    std::string want;
  };
  // Numbers 0 and 1 give the same name, and a number first appears at 2. The last rows cover a
  // leading dot, two dots, no dot and a trailing dot.
  const std::vector<Case> cases = {
      {"notes.md", CopySide::Cloud, 1, "notes（云端冲突副本 2025-03-04 09.05）.md"},
      {"notes.md", CopySide::Cloud, 0, "notes（云端冲突副本 2025-03-04 09.05）.md"},
      {"notes.md", CopySide::Cloud, 2, "notes（云端冲突副本 2025-03-04 09.05 2）.md"},
      {"notes.md", CopySide::Cloud, 10, "notes（云端冲突副本 2025-03-04 09.05 10）.md"},
      {".env", CopySide::Local, 1, ".env（本地冲突副本 2025-03-04 09.05）"},
      {"archive.tar.gz", CopySide::Cloud, 1, "archive.tar（云端冲突副本 2025-03-04 09.05）.gz"},
      {"Makefile", CopySide::Cloud, 1, "Makefile（云端冲突副本 2025-03-04 09.05）"},
      {"file.", CopySide::Cloud, 1, "file（云端冲突副本 2025-03-04 09.05）."},
  };
  for (const auto& c : cases) EXPECT_EQ(conflict_copy_name(c.name, c.side, kStamp, c.number), c.want) << c.name;
}

TEST(ConflictCopyNames, PathsKeepTheirDirectoryAndStayValid) {
  EXPECT_EQ(conflict_copy_path("a/b/notes.md", CopySide::Cloud, kStamp, 1).value(), "a/b/notes（云端冲突副本 2025-03-04 09.05）.md");
  EXPECT_EQ(conflict_copy_path("a/../b", CopySide::Cloud, kStamp, 1).error(), ProjectPathError::BadSegment);
  EXPECT_EQ(conflict_copy_path("/abs", CopySide::Cloud, kStamp, 1).error(), ProjectPathError::Absolute);
  // 500 bytes pass the first check; the 41 added bytes make 541, over the limit of 512, so the
  // refusal comes from the check on the finished path.
  EXPECT_EQ(conflict_copy_path(std::string(500, 'x'), CopySide::Cloud, kStamp, 1).error(), ProjectPathError::TooLong);
}

}  // namespace
}  // namespace conflict
