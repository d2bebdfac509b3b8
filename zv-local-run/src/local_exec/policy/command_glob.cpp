// The argument scan of command lines against the sensitive-location table.

#include "local_exec/policy/command_glob.h"

#include <algorithm>
#include <array>

#include "local_exec/policy/sensitive_table.h"
#include "unicode/case.h"
#include "unicode/text.h"

namespace command_glob {

namespace {

// Cuts a command line into pieces and words, turns words that name a place into path components,
// and compares those with the table's locations one component at a time. `scan` prepares the table
// rows once, decides for each piece whether its tool walks a tree, then marks the rows its words
// reach. `goes_home` uses the same word and path helpers to find a change to the home folder.
// Nothing is kept between calls, and the words are views into the caller's text, which must stay
// alive while they are used.
std::u32string chars(std::string_view s) {
  std::u32string out;
  for (std::size_t pos = 0; pos < s.size();) out.push_back(unicode::next_char(s, pos));
  return out;
}

// Walks pattern and text in step; a star or a group tries each end its run could have and recurses
// for what follows. "a*c" against "abc" first tries the rest "bc", which fails on "b", then "c",
// which matches.
bool match_from(const std::u32string& p, std::size_t pi, const std::u32string& t, std::size_t ti) {
  while (pi < p.size()) {
    char32_t c = p[pi];
    if (c == U'*') {
      // `k` runs up to and including the text's size, so the star can also stand for nothing: "a*"
      // matches "a".
      for (std::size_t k = ti; k <= t.size(); ++k) {
        if (match_from(p, pi + 1, t, k)) return true;
      }
      return false;
    }
    // The alternatives inside a group are not read, so ".{x,y}" matches any name that begins with
    // a dot. This can match more than a shell would expand to.
    if (c == U'{' || c == U'(') {
      std::size_t close = pi + 1;
      while (close < p.size() && p[close] != U'}' && p[close] != U')') ++close;
      if (close >= p.size()) return true;  // an unclosed group takes the rest of the text
      for (std::size_t k = ti; k <= t.size(); ++k) {
        if (match_from(p, close + 1, t, k)) return true;
      }
      return false;
    }
    if (c == U'?') {
      if (ti >= t.size()) return false;
      ++pi;
      ++ti;
      continue;
    }
    if (c == U'[') {
      // The search starts two places on, so a "]" straight after the "[" is a member and not the
      // end: "[]a]" holds "]" and "a".
      std::size_t close = pi + 2;
      while (close < p.size() && p[close] != U']') ++close;
      if (close < p.size()) {
        if (ti >= t.size()) return false;
        std::size_t first = pi + 1;
        bool negated = p[first] == U'!' || p[first] == U'^';
        if (negated) ++first;
        char32_t x = t[ti];
        bool member = false;
        for (std::size_t k = first; k < close; ++k) {
          // A range needs its upper end before the closing bracket: "[a-c]" is a range, while in
          // "[a-]" both "a" and "-" are plain members.
          if (k + 2 < close && p[k + 1] == U'-') {
            member = member || (x >= p[k] && x <= p[k + 2]);
            k += 2;
          } else {
            member = member || x == p[k];
          }
        }
        // A class left without members after the negation mark takes any one character.
        if (first < close && member == negated) return false;
        pi = close + 1;
        ++ti;
        continue;
      }
      // No closing bracket: a literal "[".
    }
    if (ti >= t.size() || t[ti] != c) return false;
    ++pi;
    ++ti;
  }
  // With the pattern used up the text must be used up too, so "id" does not match "id_x".
  return ti == t.size();
}

// Only the opening characters matter here: a closing bracket without one is a literal to
// `match_from`.
bool has_glob(std::string_view s) { return s.find_first_of("*?[{(") != std::string_view::npos; }

bool is_short_cluster(std::string_view a) { return a.size() >= 2 && a[0] == '-' && a[1] != '-'; }

// Takes "--recursive" and "--recursive=x" but not "--recursively". The size test comes first so
// that the index after the option stays in range.
bool is_or_starts(std::string_view a, std::string_view opt) {
  return a == opt || (a.size() > opt.size() && a.starts_with(opt) && a[opt.size()] == '=');
}

// Tells whether the tool, called with these arguments, goes through a whole tree; `scan` then
// counts a start folder above a location as reaching it. Some tools count whatever their arguments
// are, the copy and grep families need a flag, and find needs an action: "find ~ -name x" gives
// false, with "-delete" added it gives true.
bool recursive(std::string_view name, const std::vector<std::string_view>& args) {
  static constexpr std::array<std::string_view, 12> kAlways{"rg",  "ag",  "7z",   "ack",   "tar",   "zip",
                                                            "7za", "gtar", "cpio", "rsync", "ditto", "bsdtar"};
  for (auto n : kAlways) {
    if (n == name) return true;
  }
  if (name == "cp" || name == "scp" || name == "gcp") {
    // The text is lower case by now, so "-R" arrives as "-r"; clusters such as "-av" count as
    // well.
    if (has_short_flag(args, "ra")) return true;
    for (auto a : args) {
      if (is_or_starts(a, "--recursive") || is_or_starts(a, "--archive")) return true;
    }
    return false;
  }
  if (name == "grep" || name == "egrep" || name == "fgrep" || name == "ggrep") {
    if (has_short_flag(args, "r") || has_pair(args)) return true;
    for (auto a : args) {
      if (is_or_starts(a, "--recursive") || is_or_starts(a, "--dereference-recursive") ||
          a == "--directories=recurse")
        return true;
    }
    return false;
  }
  if (name == "find" || name == "gfind") {
    for (auto a : args) {
      if (a.starts_with("-exec") || a.starts_with("-ok") || a.starts_with("-fprint") || a == "-delete" ||
          a == "-fls")
        return true;
    }
  }
  return false;
}

// Words that may stand before the real command name. In "sudo env a=b tar" three words are stepped
// over and "tar" is taken as the command; the "=" test is what lets assignments through.
bool is_prefix_word(std::string_view w) {
  static constexpr std::array<std::string_view, 14> kPrefix{"do",     "env",     "sudo",    "doas", "exec",
                                                            "time",   "nice",    "then",    "nohup", "noglob",
                                                            "command", "builtin", "!",       "{"};
  for (auto p : kPrefix) {
    if (p == w) return true;
  }
  return w.find('=') != std::string_view::npos;
}

std::vector<std::string_view> words_of(std::string_view piece) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < piece.size()) {
    // `next_char` moves `pos` past the character, so its first byte is remembered here; a white
    // space character of several bytes is then left out of the word as a whole.
    std::size_t at = pos;
    char32_t c = unicode::next_char(piece, pos);
    if (unicode::is_white_space(c)) {
      if (start != std::string_view::npos) out.push_back(piece.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(piece.substr(start));
  return out;
}

// "rest" after a home form that stands alone or is followed by "/".
std::optional<std::string_view> after_form(std::string_view value, std::string_view form) {
  // With the form "~", "~/x" gives "/x" and "~" gives an empty rest, while "~x" gives none and is
  // left for the "~user" form. An empty form is refused because every text starts with it.
  if (form.empty() || !value.starts_with(form)) return std::nullopt;
  std::string_view rest = value.substr(form.size());
  if (rest.empty() || rest[0] == '/') return rest;
  return std::nullopt;
}

// The text cut at each of `separators`.
std::vector<std::string_view> pieces(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The end of the text acts as a last separator. Empty pieces are kept, so "a&&b" gives "a", ""
  // and "b"; an empty piece has no words and both callers pass over it.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && separators.find(text[i]) == std::string_view::npos) continue;
    out.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

// The components of a value that names a place on its own: one of the home forms ("~",
// "$home", "${home}", "~user") alone or followed by "/", or an absolute path. None otherwise.
std::optional<std::vector<std::string>> absolute_parts(std::string_view value, const std::vector<std::string>& home_parts,
                                                       const std::string& user) {
  // The variable forms are in lower case because the text has been normalised that way.
  for (std::string_view form : {std::string_view("~"), std::string_view("$home"), std::string_view("${home}")}) {
    if (auto rest = after_form(value, form)) return split_norm(home_parts, *rest);
  }
  if (!user.empty()) {
    // The rest is a view into `value`, not into the joined form, so it outlives this temporary
    // string.
    if (auto rest = after_form(value, "~" + user)) return split_norm(home_parts, *rest);
  }
  if (value.starts_with('/')) return split_norm({}, value);
  return std::nullopt;
}

}  // namespace

// Works on text alone and follows no links. A ".." with nothing left to drop is ignored, as at the
// root of a file system: "/a/../../b" on an empty base gives just "b".
std::vector<std::string> split_norm(std::vector<std::string> base, std::string_view text) {
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t j = text.find('/', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view part = text.substr(i, j - i);
    if (part == "..") {
      if (!base.empty()) base.pop_back();
    } else if (!part.empty() && part != ".") {
      base.emplace_back(part);
    }
    i = j + 1;
  }
  return base;
}

// Both sides are decoded to characters first, so "?" and a class take one whole character and not
// one byte of it.
bool glob_match(std::string_view pattern, std::string_view text) {
  return match_from(chars(pattern), 0, chars(text), 0);
}

bool has_short_flag(const std::vector<std::string_view>& args, std::string_view letters) {
  for (auto a : args) {
    if (!is_short_cluster(a)) continue;
    for (char c : a.substr(1)) {
      if (letters.find(c) != std::string_view::npos) return true;
    }
  }
  return false;
}

bool has_pair(const std::vector<std::string_view>& args) {
  // Written as `i + 1 < size` because `size - 1` would wrap around for an empty list.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-d" && args[i + 1] == "recurse") return true;
  }
  return false;
}

std::vector<std::string_view> scan(std::string_view text, std::string_view home,
                                   const std::optional<std::string>& cwd, bool home_relative) {
  const std::vector<std::string> home_parts = split_norm({}, home);
  // The user's name is taken from the last component of the home folder: "/home/u" makes "~u" a
  // home form.
  const std::string user = home_parts.empty() ? std::string() : home_parts.back();
  std::optional<std::vector<std::string>> cwd_parts;
  if (cwd) cwd_parts = split_norm({}, *cwd);

  std::vector<std::vector<std::string>> rows;
  rows.reserve(policy::kSensitiveRows);
  // Rows are put in lower case like the text. They keep the table's order, since index `r` later
  // leads back to the table's own spelling of the location.
  for (const auto& row : policy::sensitive_rows()) rows.push_back(split_norm(home_parts, unicode::to_lower(row.location)));

  // One flag for each row, shared by all pieces, so a location reached several times is reported
  // once.
  std::vector<bool> reached(rows.size(), false);
  for (std::string_view piece : pieces(text, ";&|\n")) {
    std::vector<std::string_view> words = words_of(piece);

    std::size_t cmd = 0;
    while (cmd < words.size() && is_prefix_word(words[cmd])) ++cmd;
    bool rec = false;
    if (cmd < words.size()) {
      std::string_view name = words[cmd];
      // The command is judged by its bare name: "/usr/bin/tar" and "tar.exe" both count as "tar".
      if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
      if (name.ends_with(".exe")) name.remove_suffix(4);
      std::vector<std::string_view> args(words.begin() + static_cast<std::ptrdiff_t>(cmd) + 1, words.end());
      rec = recursive(name, args);
    }
    // A recursive tool that starts from the home folder reaches every location.
    if (home_relative && rec) reached.assign(rows.size(), true);

    for (std::size_t w = 1; w < words.size(); ++w) {
      std::string_view value = words[w];
      // An option is judged by its value: "--file=~/x" is read as "~/x". One without "=" keeps its
      // dash and is skipped below.
      if (value.starts_with('-')) {
        if (auto eq = value.find('=', 1); eq != std::string_view::npos) value = value.substr(eq + 1);
      }
      std::optional<std::vector<std::string>> parts = absolute_parts(value, home_parts, user);
      if (!parts) {
        // An unknown variable, an option without a value or another user's home names no folder
        // known here, so it must not be joined to the working folder as if it were a relative
        // path.
        if (value.starts_with('$') || value.starts_with('-') || value.starts_with('~')) continue;
        if (home_relative) {
          parts = split_norm(home_parts, value);
        } else if (cwd_parts) {
          parts = split_norm(*cwd_parts, value);
        } else {
          continue;
        }
      }
      for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto& full = rows[r];
        // Only the components both sides have are compared. With home "/home/u" and a location
        // ".x", the row has three: "~/.x/key" has four and agrees on three, "~" has two and agrees
        // on two.
        std::size_t n = std::min(parts->size(), full.size());
        bool all = true;
        for (std::size_t k = 0; k < n && all; ++k) {
          // Only the word's side can be a pattern; the row is always plain text.
          all = has_glob((*parts)[k]) ? glob_match((*parts)[k], full[k]) : (*parts)[k] == full[k];
        }
        // A word as long as the row or longer names the location or something in it. A shorter one
        // names a folder above it, which counts only for a tool that walks the tree.
        if (all && (parts->size() >= full.size() || rec)) reached[r] = true;
      }
    }
  }
  std::vector<std::string_view> names;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (reached[r]) names.push_back(policy::sensitive_rows()[r].location);
  }
  return names;
}

bool goes_home(std::string_view text, std::string_view home) {
  const std::vector<std::string> home_parts = split_norm({}, home);
  const std::string user = home_parts.empty() ? std::string() : home_parts.back();
  // Words after which the next word is run as a command: "cd" there changes the folder, while
  // "cd" as an argument ("rg -w cd") is only text.
  auto leads = [](std::string_view w) {
    return is_prefix_word(w) || w == "if" || w == "elif" || w == "else" || w == "while" || w == "until" ||
           w == "eval";
  };
  // Brackets and backquotes also cut here, so "(cd ~)" yields the piece "cd ~". In `scan` they
  // stay in the words, where "(" opens a group.
  for (std::string_view piece : pieces(text, ";&|\n()`")) {
    std::vector<std::string_view> words = words_of(piece);
    bool command_place = true;
    for (std::size_t i = 0; i < words.size(); ++i) {
      // `here` is read before `command_place` is updated, because the update speaks of the next
      // word. The word after "-c" counts too: with quotes removed, "sh -c cd" still runs "cd".
      const bool here = command_place || (i > 0 && words[i - 1] == "-c");
      command_place = command_place && leads(words[i]);
      if (!here || (words[i] != "cd" && words[i] != "pushd")) continue;
      std::size_t j = i + 1;
      // Steps over options up to "--". A lone "-" is too short to be one and stays as the operand.
      while (j < words.size() && words[j].size() > 1 && words[j].starts_with('-')) {
        if (words[j++] == "--") break;
      }
      // "cd" alone goes home; "pushd" alone swaps the top two folders.
      if (j == words.size()) {
        if (words[i] == "cd") return true;
        continue;
      }
      // A relative operand gives no parts and never counts. The lists must be equal, so a folder
      // below home does not count either.
      if (auto parts = absolute_parts(words[j], home_parts, user); parts && *parts == home_parts) return true;
    }
  }
  return false;
}

}  // namespace command_glob
