// SKILL.md frontmatter by lines: plain, quoted and block-scalar ("|", ">") values, comment and
// stray indented lines skipped, the first occurrence of a key counting.

#include "zv_discovery/frontmatter.h"

#include "unicode/text.h"
#include "zv_discovery/text_cut.h"

namespace zv_discovery::frontmatter {
namespace {

// Length in bytes of the last character of non-empty valid UTF-8 text.
std::size_t last_char_len(std::string_view s) {
  // Steps back over continuation bytes (10xxxxxx) to the lead byte; the size check stops it at the
  // start of the text.
  std::size_t n = 1;
  while (n < s.size() && (static_cast<unsigned char>(s[s.size() - n]) & 0xC0) == 0x80) ++n;
  return n;
}

// Needs valid UTF-8 and a byte at `i`; sets `len` to the length the lead byte announces.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or four
  // bytes. C2 A0 gives 2, then (2 << 6) | 0x20 = 0xA0, the no-break space.
  char32_t c = b & (0x3F >> (len - 1));
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (s[i + k] & 0x3F);
  return c;
}

std::string_view trim_start(std::string_view s) {
  while (!s.empty()) {
    std::size_t len = 0;
    if (!unicode::is_white_space(decode_at(s, 0, len))) break;
    s.remove_prefix(len);
  }
  return s;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = last_char_len(s), len = 0;
    if (!unicode::is_white_space(decode_at(s, s.size() - n, len))) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// The lines are views into `text`, which must outlive them. A final newline adds no empty line,
// and a carriage return is removed only in front of a newline.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool indented(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  // The search resumes after each hit, so replaced text is not matched again: four single quotes
  // become two. `from` must not be empty, or the position would never advance.
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out += to;
  }
  out.append(s, pos);
  return out;
}

// The size checks keep a lone quote character from serving as both the opening and the closing
// one.
std::string unquote(std::string_view rest) {
  if (rest.size() >= 2 && rest.front() == '\'' && rest.back() == '\'')
    return replace_all(std::string(rest.substr(1, rest.size() - 2)), "''", "'");
  if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"')
    return replace_all(replace_all(std::string(rest.substr(1, rest.size() - 2)), "\\\"", "\""), "\\\\", "\\");
  return std::string(rest);
}

// The key points into the parsed text, while the value is owned because unquoting and joining
// build new strings.
struct Pair {
  std::string_view key;
  std::string value;
};

std::vector<Pair> read_pairs(const std::vector<std::string_view>& block) {
  std::vector<Pair> pairs;
  for (std::size_t i = 0; i < block.size();) {
    std::string_view line = block[i++];
    if (indented(line) || trim(line).empty() || trim_start(line).starts_with('#')) continue;
    // Only the first colon separates, so "description: a: b" gives the value "a: b".
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, colon));
    std::string_view rest = trim(line.substr(colon + 1));
    // Only these four exact markers open a block; anything else, such as "|+", is taken as an
    // ordinary value.
    if (rest == "|" || rest == ">" || rest == "|-" || rest == ">-") {
      const char* sep = rest[0] == '|' ? "\n" : " ";
      std::string joined;
      bool first = true;
      // Advancing the shared index consumes the block's lines, so the outer loop does not see them
      // again. Each line loses its own indentation: under ">", "  one" and "  two" become "one
      // two".
      while (i < block.size() && (indented(block[i]) || trim(block[i]).empty())) {
        if (!first) joined += sep;
        joined += trim(block[i++]);
        first = false;
      }
      // The outer trim removes separators left by blank lines at either end, so "|" and "|-" give
      // the same value.
      pairs.push_back({key, std::string(trim(joined))});
    } else {
      pairs.push_back({key, unquote(rest)});
    }
  }
  return pairs;
}

// The first occurrence decides even when its value is empty: the key then counts as absent, and a
// later one is not consulted.
std::optional<std::string> first_value(const std::vector<Pair>& pairs, std::string_view key) {
  for (const Pair& p : pairs)
    if (p.key == key) return p.value.empty() ? std::nullopt : std::optional(p.value);
  return std::nullopt;
}

bool valid_name(std::string_view name) {
  if (char_count(name) > kMaxNameChars) return false;
  // Any byte of a non-ASCII character fails this test too.
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace

ParsedSkill parse_skill(std::string_view dir_name, std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto lines = split_lines(text);
  ParsedSkill out;
  // Only the end is trimmed, so an indented "---" neither opens nor closes the frontmatter.
  if (lines.empty() || trim_end(lines[0]) != "---") {
    out.issues.push_back(FormatIssue::FrontmatterMissing);
    return out;
  }
  std::size_t close = 1;
  while (close < lines.size() && trim_end(lines[close]) != "---") ++close;
  // Without a closing line no field is read at all, and the single issue is the missing
  // frontmatter.
  if (close == lines.size()) {
    out.issues.push_back(FormatIssue::FrontmatterMissing);
    return out;
  }
  std::vector<std::string_view> block(lines.begin() + 1, lines.begin() + static_cast<std::ptrdiff_t>(close));
  auto pairs = read_pairs(block);
  out.name = first_value(pairs, "name");
  out.description = first_value(pairs, "description");
  out.version = first_value(pairs, "version");

  // At most one issue is reported for the name, and an invalid one is not also compared with the
  // folder. The name stays in the result either way.
  if (!out.name) {
    out.issues.push_back(FormatIssue::MissingName);
  } else if (!valid_name(*out.name)) {
    out.issues.push_back(FormatIssue::NameInvalid);
  } else if (*out.name != dir_name) {
    out.issues.push_back(FormatIssue::NameMismatch);
  }
  if (!out.description) {
    out.issues.push_back(FormatIssue::MissingDescription);
  } else if (char_count(*out.description) > kMaxDescriptionChars) {
    out.issues.push_back(FormatIssue::DescriptionTooLong);
  }
  return out;
}

}  // namespace zv_discovery::frontmatter
