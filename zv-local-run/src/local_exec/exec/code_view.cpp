// The shell-code view of a command line: what is code in it, with quoted data and
// here-document bodies taken out, for the agent-program test.

#include <algorithm>
#include <string>
#include <vector>

#include "local_exec/deny/deny.h"
#include "local_exec/exec/shell.h"
#include "unicode/case.h"
#include "unicode/text.h"

namespace exec {

namespace {

// Walks a shell command line once from left to right and builds a reduced copy in which quoted
// data is weakened and here-document bodies are dropped. Each branch of the scan handles one
// construct at the index, appends what should stay visible and moves the index past it.
// Here-document delimiters queue up as they are met, and the next newline outside quotes consumes
// their bodies. Quoted text passes through a helper that keeps it only when it could be a plain
// word, so that quoting a program's name does not hide it.
bool word_char(char32_t c) {
  return unicode::is_letter_or_digit(c) || c == '@' || c == '_' || c == '~' || c == '-' || c == '.' || c == '/';
}

// Gives "git" back as it is, so quoted and unquoted parts of one word still join, while "a b"
// becomes the placeholder _q_, set off by spaces.
std::string word_form(std::string_view text) {
  if (text.empty()) return " _q_ ";
  for (std::size_t i = 0; i < text.size();) {
    if (!word_char(unicode::next_char(text, i))) return " _q_ ";
  }
  return std::string(text);
}

}  // namespace

std::string shell_code_view(std::string_view s) {
  std::string out;
  std::vector<std::string> pending;
  std::size_t i = 0, n = s.size();
  while (i < n) {
    char c = s[i];
    if (c == '\n') {
      out += '\n';
      ++i;
      // Bodies follow in the order their operators stood: after `cat <<A <<B` the lines up to A
      // are skipped first, then those up to B. A body without its closing line takes the rest of
      // the input.
      for (const auto& d : pending) {
        while (i < n) {
          std::size_t j = s.find('\n', i);
          std::string_view line = s.substr(i, j == std::string_view::npos ? n - i : j - i);
          i = j == std::string_view::npos ? n : j + 1;
          std::string clean = unicode::utf8_lossy(line);
          if (unicode::trim(clean) == d) break;
        }
      }
      pending.clear();
      continue;
    }
    if (c == '"') {
      // A backslash steps over the character after it, so an escaped quote does not close the
      // string. An unclosed string runs to the end of the input.
      std::size_t j = i + 1;
      while (j < n && s[j] != '"') j += s[j] == '\\' && j + 1 < n ? 2 : 1;
      std::string_view text = s.substr(i + 1, std::min(j, n) - i - 1);
      // The shell runs substitutions even inside double quotes, so such text stays in view whole.
      // Single quotes below have no such case, as nothing expands in them.
      if (text.find("$(") != std::string_view::npos || text.find('`') != std::string_view::npos) {
        out += ' ';
        out += text;
        out += ' ';
      } else {
        out += word_form(text);
      }
      i = j < n ? j + 1 : n;
      continue;
    }
    if (c == '\'') {
      std::size_t j = s.find('\'', i + 1);
      std::string_view text = s.substr(i + 1, (j == std::string_view::npos ? n : j) - i - 1);
      out += word_form(text);
      i = j == std::string_view::npos ? n : j + 1;
      continue;
    }
    if (c == '<') {
      if (i + 1 >= n || s[i + 1] != '<') {
        out += '<';
        ++i;
        continue;
      }
      // A here-string has no body on later lines, so it must be told apart before the
      // here-document case or following lines would be swallowed.
      if (i + 2 < n && s[i + 2] == '<') {
        out += "<<<";
        i += 3;
        continue;
      }
      i += 2;
      if (i < n && s[i] == '-') ++i;
      std::string delim = deny::heredoc_delimiter(s, i);
      if (!delim.empty()) pending.push_back(std::move(delim));
      out += ' ';
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= n) {
        ++i;
      } else if (s[i + 1] == '\n') {
        out += ' ';
        i += 2;
      } else {
        // The escaped character goes out bare and whole, even when it takes several bytes, and an
        // escaped quote or `<` does not reach the branches above.
        std::size_t k = i + 1;
        unicode::next_char(s, k);
        out.append(s.substr(i + 1, k - i - 1));
        i = k;
      }
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace exec
