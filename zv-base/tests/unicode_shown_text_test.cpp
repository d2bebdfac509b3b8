// Texts shown to a person in a question: escapes of what could redraw or reorder the display,
// and the mark of a cut.

#include "unicode/shown_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ShownText, EscapesWhatCouldRedrawOrReorderTheDisplay) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"cat ~/.ssh/id_rsa", "cat ~/.ssh/id_rsa"},
      {"ls\rcat secret", "ls\\rcat secret"},
      {"a\nb\tc", "a\\nb\\tc"},
      {"\x1b[2K\x1b[1Gls", "\\x1b[2K\\x1b[1Gls"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"c1\xc2\x85\xc2\x9b", "c1\\u0085\\u009b"},
      {"rm \xe2\x80\xae" "fdp.txt", "rm \\u202efdp.txt"},
      {"\xe2\x80\xaa\xe2\x80\xac\xe2\x81\xa6\xe2\x81\xa9\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c",
       "\\u202a\\u202c\\u2066\\u2069\\u200e\\u200f\\u061c"},
      {"line\xe2\x80\xa8sep", "line\\u2028sep"},
      // Characters drawn as nothing: zero-width, byte-order mark, soft hyphen, tags.
      {"c\xe2\x80\x8burl \xef\xbb\xbfx\xc2\xad", "c\\u200burl \\ufeffx\\u00ad"},
      {"ok\xf3\xa0\x81\x81\xf3\xa0\x81\xbf", "ok\\U000e0041\\U000e007f"},
      {"emoji \xf0\x9f\x98\x80", "emoji \xf0\x9f\x98\x80"},
      {"中文 é \\x1b", "中文 é \\x1b"},  // a backslash that is there stays as it is
      {"bad\xff", "bad\xef\xbf\xbd"},
  };
  for (const Case& c : cases) EXPECT_EQ(unicode::shown_text(c.in), c.out) << c.in;
}

TEST(ShownText, ACutKeepsTheFirstCharactersAndSaysHowManyFollow) {
  const std::string tail = "; cat ~/.aws/credentials";
  const std::string command = "cat ~/.ssh/known_hosts" + std::string(490, ' ') + tail;
  const std::string shown = unicode::shown_text(command, 500);
  EXPECT_EQ(shown, command.substr(0, 500) + "…（省略 " + std::to_string(command.size() - 500) + " 个字符）");

  // Characters, not bytes, are counted, and an escape counts as the one character it stands for.
  EXPECT_EQ(unicode::shown_text("中文字", 2), "中文…（省略 1 个字符）");
  EXPECT_EQ(unicode::shown_text("\r\r\r", 2), "\\r\\r…（省略 1 个字符）");
  EXPECT_EQ(unicode::shown_text("exact", 5), "exact");
  EXPECT_EQ(unicode::shown_text("", 0), "");
}

}  // namespace
