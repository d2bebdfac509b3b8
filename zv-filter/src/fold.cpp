// Segment folding with utf8proc's case tables.

#include "fold.h"

#include <utf8proc.h>

namespace zv_filter {
namespace {

// Brings names to one comparable form and recognizes version-control folders in it. fold_segment
// makes the form; the tests ending in _folded expect it, while those ending in _segment fold the
// name themselves or test a whole path through any_segment, which stops at the first hit.
bool dropped(utf8proc_int32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x206A && c <= 0x206F) ||
         c == 0xFEFF;
}

void append_utf8(std::string& out, utf8proc_int32_t c) {
  utf8proc_uint8_t buf[4];
  // Four bytes hold any code point, and c comes from a character that has just been decoded.
  const utf8proc_ssize_t n = utf8proc_encode_char(c, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

}  // namespace

std::string fold_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  std::size_t i = 0;
  while (i < segment.size()) {
    const auto b = static_cast<unsigned char>(segment[i]);
    if (b < 0x80) {  // the common case, without a table look-up
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b));
      ++i;
      continue;
    }
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(segment.data() + i),
                                                static_cast<utf8proc_ssize_t>(segment.size() - i), &c);
    // Steps over one byte only, so the loop still advances and valid characters after a broken
    // byte are folded.
    if (n <= 0) {
      out.push_back(segment[i]);
      ++i;
      continue;
    }
    i += static_cast<std::size_t>(n);
    if (dropped(c)) continue;
    // The long s is already lower case, so utf8proc_tolower would keep it and ".ſvn" would not
    // equal ".svn".
    if (c == 0x017F) {
      out.push_back('s');
    } else if (c == 0x0130) {
      // The one unconditional lower-case mapping to two characters: i and a combining dot.
      out += "i\xCC\x87";
    } else {
      append_utf8(out, utf8proc_tolower(c));
    }
  }
  return out;
}

namespace {

// Dots and spaces may be mixed: ".git . ." gives ".git", and "..." gives an empty view.
std::string_view without_trailing_dots(std::string_view s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

template <class Test>
bool any_segment(std::string_view path, Test test) {
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    // Tested before looking for the end, so the last segment counts too; an empty path yields one
    // empty segment.
    if (test(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start))) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

}  // namespace

bool is_git_folded(std::string_view folded) { return folded == "git~1" || without_trailing_dots(folded) == ".git"; }

bool is_git_segment(std::string_view segment) { return is_git_folded(fold_segment(segment)); }

bool has_git_segment(std::string_view path) { return any_segment(path, is_git_segment); }

bool is_other_vcs_folded(std::string_view folded) {
  const std::string_view s = without_trailing_dots(folded);
  return s == ".hg" || s == ".svn";
}

bool is_vcs_segment(std::string_view segment) {
  // Folded once and shared by both tests.
  const std::string folded = fold_segment(segment);
  return is_git_folded(folded) || is_other_vcs_folded(folded);
}

bool has_vcs_segment(std::string_view path) { return any_segment(path, is_vcs_segment); }

}  // namespace zv_filter
