// The sensitive locations that the literal words of a program's command line and environment
// name.

#include "local_exec/policy/argument_words.h"

#include <algorithm>

#include "local_exec/policy/command_glob.h"
#include "local_exec/policy/path_parts.h"
#include "local_exec/policy/sensitive_table.h"
#include "unicode/case.h"

namespace policy {

namespace {

using local_exec::SensitiveHit;

// The components a word names as a path: the home folder's for "~", "~user", "$home" and
// "${home}" forms, the root's for an absolute path, else the working folder's (none without one).
std::optional<std::vector<std::string>> path_of(std::string_view word, const std::vector<std::string>& home,
                                                const std::string& user,
                                                const std::optional<std::vector<std::string>>& cwd) {
  const std::string own = "~" + user;
  for (std::string_view form : {std::string_view("~"), std::string_view("$home"), std::string_view("${home}"),
                                std::string_view(own)}) {
    if (!word.starts_with(form)) continue;
    std::string_view rest = word.substr(form.size());
    // The form must end the word or be followed by a slash. For user "ann", "~ann/x" fails on the
    // bare "~", whose rest is "ann/x", and then matches "~ann"; "~anna/x" matches neither.
    if (rest.empty() || rest[0] == '/') return command_glob::split_norm(home, rest);
  }
  if (word.starts_with('/')) return command_glob::split_norm({}, word);
  // Another user's home or some other variable cannot be resolved from here, so such a word names
  // no path. Treating it as relative to the working folder would give a wrong one.
  if (word.starts_with('~') || word.starts_with('$') || !cwd) return std::nullopt;
  return command_glob::split_norm(*cwd, word);
}

}  // namespace

std::vector<SensitiveHit> argument_hits(const local_exec::Sensitive& guard, const std::vector<std::string>& words,
                                        const std::optional<std::filesystem::path>& cwd) {
  std::vector<SensitiveHit> hits;
  if (guard.mode() == local_exec::SensitiveMode::Allow) return hits;
  auto add = [&](std::filesystem::path path, std::string_view name) {
    // One hit for each name, whichever word or test found it first, so the user is not asked twice
    // about the same location.
    for (const auto& h : hits) {
      if (h.name == name) return;
    }
    hits.push_back(SensitiveHit{std::move(path), std::string(name)});
  };

  // Home, working folder, table rows and entries are lowered for comparing, so letter case cannot
  // hide a location. The hits are built from the unlowered home and names.
  const std::string home = unicode::to_lower(display(guard.home_canon()));
  const std::vector<std::string> home_parts = command_glob::split_norm({}, home);
  const std::string user = home_parts.empty() ? std::string() : home_parts.back();
  std::optional<std::vector<std::string>> cwd_parts;
  if (cwd) cwd_parts = command_glob::split_norm({}, unicode::to_lower(display(*cwd)));
  // Run in the home folder or above it, a bare location name is the home one.
  const bool home_relative = cwd_parts && cwd_parts->size() <= home_parts.size() &&
                             std::equal(cwd_parts->begin(), cwd_parts->end(), home_parts.begin());

  // A table row prepared once for all words: `location` serves the text search, `full` the
  // comparison by components from the root, and `name` keeps the original spelling for the hit.
  struct Row {
    std::string location;  // lower case
    std::vector<std::string> full;
    std::string_view name;
  };
  std::vector<Row> rows;
  rows.reserve(kSensitiveRows);
  for (const auto& row : sensitive_rows()) {
    std::string location = unicode::to_lower(row.location);
    std::vector<std::string> full = command_glob::split_norm(home_parts, location);
    rows.push_back(Row{std::move(location), std::move(full), row.location});
  }

  for (const std::string& word : words) {
    // Each word is tested in two ways. The text search finds a location inside a longer word, such
    // as a script passed as one argument; resolving the word as a path then finds spellings the
    // text search misses.
    const std::string text = normalise_words(word);
    for (const Row& row : rows) {
      bool named = home_relative && contains_word(text, row.location);
      for (std::string_view form : {std::string_view("~/"), std::string_view("$home/"), std::string_view("${home}/")}) {
        named = named || contains_word(text, std::string(form) + row.location);
      }
      if (named || contains_word(text, home + "/" + row.location)) add(join_rel(guard.home_canon(), row.name), row.name);
    }
    for (const auto& e : guard.entries()) {
      if (contains_word(text, unicode::to_lower(display(e.path)))) add(e.path, e.name);
    }
    std::string_view value = text;
    if (value.starts_with('-')) {
      // In "--file=/a/b" the path starts after the first equals sign. An option without one is
      // resolved whole, like any other word.
      if (auto eq = value.find('=', 1); eq != std::string_view::npos) value = value.substr(eq + 1);
    }
    auto parts = path_of(value, home_parts, user, cwd_parts);
    if (!parts) continue;
    for (const Row& row : rows) {
      // Compares whole components from the root, so the location itself and anything below it
      // match. With home /home/ann and location "x", /home/ann/x/key has four parts against three
      // and matches, while /home/ann/xy differs in the third.
      if (parts->size() >= row.full.size() && std::equal(row.full.begin(), row.full.end(), parts->begin())) {
        add(join_rel(guard.home_canon(), row.name), row.name);
      }
    }
  }
  return hits;
}

}  // namespace policy
