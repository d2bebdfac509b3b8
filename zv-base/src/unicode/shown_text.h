// Text from outside as a person sees it in a question: nothing in it can redraw, reorder or
// hide what is shown around it, and a cut says that more follows.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace unicode {

// The first `keep` characters of `text` (bytes that are not UTF-8 read with replacement), each
// character that is not drawn as itself (controls C0, DEL and C1, bidirectional controls,
// zero-width and other format characters, line and paragraph separators) written as an escape
// ("\r", "\n", "\t", "\x1b", "\u202e", "\U000e0041"); when characters were left out, "…" and
// "（省略 N 个字符）" follow. Every question shown to a person passes its outside texts through this.
std::string shown_text(std::string_view text, std::size_t keep = std::numeric_limits<std::size_t>::max());

}  // namespace unicode
