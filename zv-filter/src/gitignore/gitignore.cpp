// The line syntax of ignore files, after gitignore(5): comments, "!" negation, "\" escapes,
// trailing spaces, a trailing "/" for directories, and anchoring by a leading or inner "/".

#include "gitignore/gitignore.h"

#include <array>

namespace zv_filter::gitignore {
namespace {

// True when the character at `i` is preceded by an odd number of backslashes.
bool escaped(std::string_view s, std::size_t i) {
  std::size_t n = 0;
  while (i > n && s[i - n - 1] == '\\') ++n;
  return n % 2 == 1;
}

}  // namespace

std::expected<void, std::string> Gitignore::add_line(std::string_view line) {
  if (line.empty() || line.front() == '#') return {};
  // Trailing spaces go unless the last one is escaped.
  while (!line.empty() && line.back() == ' ' && !escaped(line, line.size() - 1)) line.remove_suffix(1);
  if (line.empty()) return {};
  Rule rule{Glob(), false, false};
  if (line.front() == '!') {
    rule.whitelist = true;
    line.remove_prefix(1);
  }
  if (!line.empty() && line.back() == '/' && !escaped(line, line.size() - 1)) {
    rule.dir_only = true;
    line.remove_suffix(1);
  }
  if (line.empty()) return {};
  // A "/" at the start or inside ties the pattern to this directory; the leading one itself
  // is not part of the glob.
  bool anchored = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '/' && !escaped(line, i)) anchored = true;
  }
  if (line.front() == '/') line.remove_prefix(1);
  auto glob = Glob::compile(line, anchored);
  if (!glob) return std::unexpected(std::move(glob.error()));
  rule.glob = std::move(*glob);
  rules_.push_back(std::move(rule));
  return {};
}

Match Gitignore::matched(std::string_view path, bool is_dir) const {
  if (rules_.empty()) return Match::None;
  std::array<std::string_view, 64> inline_parts;
  std::vector<std::string_view> heap_parts;
  std::size_t n = 0;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(start, slash - start);
    if (!part.empty()) {
      if (n < inline_parts.size()) {
        inline_parts[n] = part;
      } else {
        if (heap_parts.empty()) heap_parts.assign(inline_parts.begin(), inline_parts.end());
        heap_parts.push_back(part);
      }
      ++n;
    }
    start = slash + 1;
  }
  if (n == 0) return Match::None;
  const std::span<const std::string_view> parts =
      heap_parts.empty() ? std::span<const std::string_view>(inline_parts.data(), n) : std::span(heap_parts);
  for (std::size_t i = rules_.size(); i-- > 0;) {
    const Rule& r = rules_[i];
    if (r.dir_only && !is_dir) continue;
    if (r.glob.matches(parts)) return r.whitelist ? Match::Whitelist : Match::Ignore;
  }
  return Match::None;
}

}  // namespace zv_filter::gitignore
