// The SKILL.md line grammar and its format checks, as one table of texts.

#include "zv_discovery/frontmatter.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using zv_discovery::FormatIssue;
using zv_discovery::frontmatter::parse_skill;
using zv_discovery::frontmatter::ParsedSkill;
using FI = FormatIssue;

// Runs a table of SKILL.md texts through parse_skill and compares each whole ParsedSkill with a
// hand-written expectation. front_cases builds the rows and one test walks them, passing "s" as
// the name to match. An expectation lists the issues first, then name, description and version,
// with {} where nothing was read. Because the full result is compared, an unexpected issue fails a
// row just as a missing one does.
struct FrontCase {
  const char* label;
  // A std::string because the length rows are joined from the constants below.
  std::string text;
  ParsedSkill want;
};

// Valid letters, so length alone earns NameInvalid. The name also differs from "s", yet no
// NameMismatch is expected beside it.
const std::string kLetters65(65, 'a');
const std::string kDesc1024(1024, 'd');

std::vector<FrontCase> front_cases() {
  return {
      {"title first", "# Title\n---\nname: s\n---\n", {{FI::FrontmatterMissing}, {}, {}, {}}},
      {"blank line first", "\n---\nname: s\n---\n", {{FI::FrontmatterMissing}, {}, {}, {}}},
      {"empty", "", {{FI::FrontmatterMissing}, {}, {}, {}}},
      {"unclosed", "---\nname: s\ndescription: d\n", {{FI::FrontmatterMissing}, {}, {}, {}}},
      {"indented delimiter", " ---\nname: s\n---\n", {{FI::FrontmatterMissing}, {}, {}, {}}},
      {"empty block", "---\n---\nname: s\n", {{FI::MissingName, FI::MissingDescription}, {}, {}, {}}},
      {"bom crlf trailing spaces", "\xEF\xBB\xBF---  \r\nname: s\r\ndescription: d\r\nversion: 1.2\r\n---\r\n",
       {{}, "s", "d", "1.2"}},
      {"quotes", "---\nname: \"s\"\ndescription: 'it''s \"x\"'\nversion: \"a\\\"b\\\\c\\n\"\n---\n",
       {{}, "s", "it's \"x\"", "a\"b\\c\\n"}},
      {"lone quote kept", "---\nname: s\ndescription: '\n---\n", {{}, "s", "'", {}}},
      {"literal block with blank line", "---\nname: s\ndescription: |\n  one\n\n  two\nversion: 3\n---\n",
       {{}, "s", "one\n\ntwo", "3"}},
      {"folded block with blank line", "---\nname: s\ndescription: >-\n  one\n\n\ttwo\n---\n",
       {{}, "s", "one  two", {}}},
      {"empty block scalar at end", "---\nname: s\ndescription: |\n---\n", {{FI::MissingDescription}, "s", {}, {}}},
      {"hash kept, comment and stray lines skipped",
       "---\n# name: x\nname: s # not a comment\n  description: stray\nno colon here\ndescription: a: b\n---\n",
       {{FI::NameInvalid}, "s # not a comment", "a: b", {}}},
      {"capital Name is not the name", "---\nName: s\ndescription: d\n---\n", {{FI::MissingName}, {}, "d", {}}},
      {"empty first name wins", "---\nname:\nname: s\ndescription: d\n---\n", {{FI::MissingName}, {}, "d", {}}},
      {"65 letters", "---\nname: " + kLetters65 + "\ndescription: d\n---\n",
       {{FI::NameInvalid}, kLetters65, "d", {}}},
      {"upper case", "---\nname: Skill\ndescription: d\n---\n", {{FI::NameInvalid}, "Skill", "d", {}}},
      {"underscore", "---\nname: my_skill\ndescription: d\n---\n", {{FI::NameInvalid}, "my_skill", "d", {}}},
      {"mismatch", "---\nname: other-1\ndescription: d\n---\n", {{FI::NameMismatch}, "other-1", "d", {}}},
      {"1024 characters", "---\nname: s\ndescription: " + kDesc1024 + "\n---\n", {{}, "s", kDesc1024, {}}},
      {"1025 characters", "---\nname: s\ndescription: " + kDesc1024 + "\xC3\xA9\n---\n",
       {{FI::DescriptionTooLong}, "s", kDesc1024 + "\xC3\xA9", {}}},
      {"lines after the block unread", "---\nname: s\n---\ndescription: d\n", {{FI::MissingDescription}, "s", {}, {}}},
  };
}

TEST(Frontmatter, Table) {
  for (const FrontCase& c : front_cases()) {
    // Rows about other matters use the name s, so that they add no NameMismatch.
    EXPECT_EQ(parse_skill("s", c.text), c.want) << c.label;
  }
}

}  // namespace
