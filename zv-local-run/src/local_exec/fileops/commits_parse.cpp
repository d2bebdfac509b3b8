// Parsing git's log and diff output for the commit queries, agent attribution, and the rule
// that keeps credential-like paths out of every reply.
#include "local_exec/fileops/commits_parse.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <vector>

#include "json/object_builder.h"
#include "time/rfc3339.h"
#include "unicode/case.h"
#include "unicode/text.h"

namespace commits {
namespace {

// Co-author address suffixes that name the coding agent behind a commit, tried in order.
struct AgentDomain {
  // Turns git's log and diff text into the JSON of the commit replies. parse_log cuts the log at
  // its control characters and builds one item per commit, with the agent found by attribution;
  // parse_detail joins a status list and a line-count list by path and drops the entries that
  // sensitive_path flags. Nothing is kept between calls, and a record that does not parse is left
  // out without failing the reply.
  std::string_view suffix;
  std::string_view harness;
};
constexpr AgentDomain kAgentDomains[] = {
    {"@anthropic.com", "claude_code"},
    {"@openai.com", "codex"},
};

// Gives at least one piece, even for empty text, so callers may read the first without a check. A
// separator at the end adds an empty last piece: "a\nb\n" gives "a", "b" and "".
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + sep.size();
  }
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  // Numstat writes "-" in place of both counts of a binary file.
  if (s.empty() || s == "-") return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number: "12x" gives nothing, not 12.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string trimmed(std::string_view s) { return std::string(unicode::trim(s)); }

std::string lower_trim(std::string_view s) { return unicode::to_lower(unicode::trim(s)); }

// Reads fields 5 and 6, the author and committer addresses, and 7, the co-author values, so the
// caller must have checked for eight fields.
std::optional<json::Value> attribution(const std::vector<std::string_view>& f,
                                       const std::optional<std::string>& agent_email) {
  std::optional<json::Value> agent;
  const std::string filter = agent_email ? lower_trim(*agent_email) : std::string();
  // An address match alone gives an empty object; a known co-author domain found below replaces it
  // with one that names the harness.
  if (!filter.empty() && (filter == lower_trim(f[5]) || filter == lower_trim(f[6]))) agent = json::Object{};
  for (std::string_view raw : split(f[7], "\x1d")) {
    std::string v = lower_trim(raw);
    if (v.empty()) continue;
    // A co-author value ends like "<name@host>", so the bracket has to go before the suffix can
    // match.
    if (v.ends_with('>')) v.pop_back();
    for (const auto& d : kAgentDomains) {
      if (v.ends_with(d.suffix)) return json::Value(json::Object{{"harness", json::Value(d.harness)}});
    }
  }
  return agent;
}

}  // namespace

bool is_commit_id(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Counts characters, not bytes, so a multi-byte character is not split. Replacement characters,
// which stand for undecodable bytes, are dropped and do not count.
std::string clip_chars(std::string_view text, std::size_t n) {
  std::string out;
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size() && count < n;) {
    const std::size_t start = pos;
    const char32_t c = unicode::next_char(text, pos);
    if (c == 0xFFFD) continue;
    out.append(text.substr(start, pos - start));
    ++count;
  }
  return out;
}

ParsedLog parse_log(std::string_view text, bool truncated, const std::optional<std::string>& agent_email) {
  ParsedLog out;
  auto pieces = split(text, "\x1e");
  const std::string head = trimmed(pieces[0]);
  if (!is_commit_id(head)) return out;
  out.head = head;
  // The last commit of a cut output may be incomplete, so it is dropped even if it happens to be
  // whole.
  if (truncated && pieces.size() > 1) pieces.pop_back();
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    auto nl = piece.find('\n');
    std::string_view header = piece.substr(0, nl);
    std::string_view body = nl == std::string_view::npos ? std::string_view() : piece.substr(nl + 1);
    auto f = split(header, "\x1f");
    // The first five fields are required: id, parents, author name, time and title. The addresses
    // and co-authors may be missing, and then no agent is looked for.
    if (f.size() < 5 || !is_commit_id(f[0])) continue;
    auto t = parse_i64(f[3]);
    // Whole seconds within the years 0000 to 9999.
    if (!t || *t < -62'167'219'200 || *t > 253'402'300'799) continue;
    json::ObjectBuilder item(6);
    item.add("sha", std::string(f[0]));
    item.add("title", clip_chars(unicode::trim(f[4]), 500));
    // The range check above also keeps this product within 64 bits.
    item.add("authored_at", timefmt::rfc3339_seconds(*t * 1000));
    if (std::string name = clip_chars(f[2], 200); !name.empty()) item.add("author_name", name);
    std::size_t parents = 0;
    // A root commit's empty parent field still gives one piece, which the trim test keeps from
    // counting as a parent.
    for (std::string_view p : split(f[1], " ")) parents += !unicode::trim(p).empty();
    // Git's log prints no numstat lines for a merge by default, so the count is left out rather
    // than sent as 0.
    if (parents < 2) {
      std::uint64_t changed = 0;
      // A numstat line such as "3\t1\tsrc/a.cpp" has two tabs; the blank line after the header has
      // none and adds 0.
      for (std::string_view line : split(body, "\n")) changed += std::count(line.begin(), line.end(), '\t') >= 2;
      item.add("changed_files", changed);
    }
    if (f.size() >= 8) {
      if (auto agent = attribution(f, agent_email)) item.add("agent", *agent);
    }
    out.items.push_back(item.take());
  }
  return out;
}

std::string diff_text(std::string_view bytes, bool truncated) {
  if (truncated) {
    // Cuts back to the last complete piece: "M\0a.c\0M\0b" keeps "M\0a.c\0M\0", so half a path is
    // not reported as a file.
    auto nul = bytes.rfind('\0');
    bytes = nul == std::string_view::npos ? std::string_view() : bytes.substr(0, nul + 1);
  }
  return unicode::utf8_lossy(bytes);
}

// The path is normalised before the tests, so "src/../.SSH/config" is judged as ".ssh/config" and
// hidden.
bool sensitive_path(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  p = unicode::to_lower(p);
  std::vector<std::string> comps;
  for (std::string_view c : split(p, "/")) {
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (!comps.empty()) comps.pop_back();
      continue;
    }
    comps.emplace_back(c);
  }
  if (comps.empty()) return false;
  static constexpr std::string_view kDirs[] = {".ssh", ".aws", ".kube", ".gnupg", ".config", ".docker"};
  // The last part is left out here because it is tested against the file names below, which
  // include these folders too.
  for (std::size_t i = 0; i + 1 < comps.size(); ++i) {
    if (std::find(std::begin(kDirs), std::end(kDirs), comps[i]) != std::end(kDirs)) return true;
  }
  const std::string& name = comps.back();
  static constexpr std::string_view kNames[] = {".ssh",    ".aws",    ".kube",      ".gnupg",          ".npmrc",
                                                ".netrc",  ".config", ".docker",    ".pypirc",         "auth.json",
                                                ".git-credentials", "credentials.json", ".credentials.json"};
  if (std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames)) return true;
  if (name.size() >= 4 && (name.starts_with(".env") || name.ends_with(".env"))) return true;
  if (name == "id_rsa" || name == "id_dsa" || name == "id_ecdsa" || name == "id_ed25519") return true;
  if (auto dot = name.rfind('.'); dot != std::string::npos) {
    static constexpr std::string_view kExts[] = {".keystore", ".pem", ".key", ".p12", ".pfx",
                                                 ".crt",      ".cer", ".der", ".jks"};
    // Only the last extension counts: "server.key" matches, "server.key.txt" does not.
    std::string_view ext = std::string_view(name).substr(dot);
    if (std::find(std::begin(kExts), std::end(kExts), ext) != std::end(kExts)) return true;
  }
  return false;
}

json::Value parse_detail(const std::string& sha, std::string_view name_status, std::string_view numstat) {
  struct Counts {
    std::optional<std::pair<std::int64_t, std::int64_t>> lines;
  };
  // Keyed by the new path for a rename, as the entries below are.
  std::unordered_map<std::string, Counts> counts;
  auto ns = split(numstat, std::string_view("\0", 1));
  for (std::size_t i = 0; i < ns.size(); ++i) {
    auto parts = split(ns[i], "\t");
    if (parts.size() < 3) continue;
    // At most three parts: a tab inside the path stays in it.
    std::string_view path = ns[i].substr(parts[0].size() + 1 + parts[1].size() + 1);
    // With -z a rename leaves the path after the counts empty and puts the old and new names in
    // the next two pieces. For "5\t2\t", "old", "new" the counts go to "new" and the index skips
    // both names.
    if (path.empty()) {
      if (i + 2 >= ns.size()) break;
      path = ns[i + 2];
      i += 2;
    }
    Counts c;
    auto a = parse_i64(parts[0]), d = parse_i64(parts[1]);
    if (a && d) c.lines = std::pair{*a, *d};
    counts[std::string(path)] = c;
  }
  struct FileEntry {
    std::string path;
    std::string_view status;
    std::optional<std::string> old_path;
  };
  std::vector<FileEntry> entries;
  auto pieces = split(name_status, std::string_view("\0", 1));
  // The NUL at the end of the list leaves one empty last piece, which has no partner and ends the
  // loop.
  for (std::size_t i = 0; i + 1 < pieces.size();) {
    std::string_view status = pieces[i];
    if (status.empty()) break;
    std::string path(pieces[i + 1]);
    i += 2;
    FileEntry e;
    const char k = status[0];
    // Only the first letter is used, as git adds a similarity score to renames and copies, such as
    // "R100". A copy is reported as added, without its source.
    e.status = k == 'A' ? "added" : k == 'D' ? "deleted" : k == 'R' ? "renamed" : k == 'C' ? "added" : "modified";
    if (k == 'R' || k == 'C') {
      if (i >= pieces.size() || pieces[i].empty()) continue;
      if (k == 'R') e.old_path = path;
      path = std::string(pieces[i]);
      ++i;
    }
    e.path = std::move(path);
    if (e.path.empty()) continue;  // a path cut off at the end of a truncated output
    // A rename is hidden when either name is sensitive, since the reply would carry both.
    if (sensitive_path(e.path) || (e.old_path && sensitive_path(*e.old_path))) continue;
    entries.push_back(std::move(e));
  }
  // Sorting comes before the cut at 300, so the files kept are the first by path.
  std::stable_sort(entries.begin(), entries.end(), [](const FileEntry& a, const FileEntry& b) { return a.path < b.path; });
  json::Array files;
  for (std::size_t i = 0; i < entries.size() && i < 300; ++i) {
    const auto& e = entries[i];
    json::ObjectBuilder o(5);
    o.add("path", e.path).add("status", e.status);
    if (e.old_path) o.add("old_path", *e.old_path);
    // A binary file, or one lost from a cut numstat output, is listed without counts.
    if (auto it = counts.find(e.path); it != counts.end() && it->second.lines && it->second.lines->first >= 0) {
      o.add("additions", it->second.lines->first).add("deletions", it->second.lines->second);
    }
    files.push_back(o.take());
  }
  json::ObjectBuilder detail(3);
  detail.add("sha", sha).add("files", json::Value(std::move(files)));
  // Hidden entries were dropped earlier and are not counted: with 301 listable files this is 1.
  if (entries.size() > 300) detail.add("more_files", static_cast<std::uint64_t>(entries.size() - 300));
  return detail.take();
}

}  // namespace commits
