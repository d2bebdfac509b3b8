// The sensitive-location guard: building the entries from the table, matching paths and
// command lines against them, and asking (once per operation and path) before a use goes on.

#include "local_exec/policy/sensitive.h"

#include <sys/stat.h>

#include <array>
#include <set>
#include <string>
#include <system_error>

#include "local_exec/policy/command_glob.h"
#include "local_exec/policy/path_parts.h"
#include "local_exec/policy/remote_confirm.h"
#include "local_exec/policy/sensitive_table.h"
#include "unicode/case.h"
#include "unicode/shown_text.h"
#include "unicode/text.h"

namespace fs = std::filesystem;

namespace local_exec {

std::string_view to_word(SensitiveOp op) {
  switch (op) {
    case SensitiveOp::Read:
      return "read";
    case SensitiveOp::Write:
      return "write";
    case SensitiveOp::Exec:
      return "exec";
  }
  return "read";
}

namespace {

// How much of a command line a question shows.
constexpr std::size_t kShownCommandChars = 500;

// The same location once, in the order first seen: by its components, as same_path compares,
// looked up in a set rather than against every entry so far.
void add_entry(std::vector<SensitiveEntry>& entries, std::set<std::vector<std::string>>& seen, fs::path p,
               std::string_view name) {
  if (!seen.insert(policy::components(p)).second) return;
  entries.push_back({std::move(p), name});
}

// Where a location lands once every link on its way is followed, also when it (or a folder of
// it) does not exist yet: the longest beginning that exists, canonical, with the rest appended.
// A link that leads nowhere is followed to its target, where a write through it would land.
// None for a link loop or a link that cannot be read.
std::optional<fs::path> resolve_links(fs::path p) {
  auto exists = [](const fs::path& q) {
    struct stat st;
    return ::lstat(q.c_str(), &st) == 0;
  };
  for (int links = 0; links < 40; ++links) {
    fs::path existing = p, rest;
    while (!exists(existing)) {
      if (!existing.has_relative_path()) return std::nullopt;
      rest = rest.empty() ? existing.filename() : existing.filename() / rest;
      existing = existing.parent_path();
    }
    std::error_code ec;
    fs::path canon = fs::canonical(existing, ec);
    if (!ec) return rest.empty() ? canon : canon / rest;
    fs::path target = fs::read_symlink(existing, ec);
    if (ec) return std::nullopt;
    p = (target.is_absolute() ? target : existing.parent_path() / target) / rest;
  }
  return std::nullopt;
}

bool ends_command(std::string_view text, std::size_t at) {
  if (at >= text.size()) return true;
  char c = text[at];
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '&' ||
         c == ')' || c == ';' || c == '|';
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\v' ||
                        s.front() == '\f'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\v' || s.back() == '\f'))
    s.remove_suffix(1);
  return s;
}

// The working folder is the home folder or above it, or the command changes to the home
// folder, or a substitution mentions it: a bare location name then means the home one.
bool home_relative(std::string_view text, std::string_view home, const std::optional<std::string>& cwd) {
  if (cwd) {
    const std::string& c = *cwd;
    if (c == home || (!c.empty() && c.back() == '/' && home.starts_with(c)) ||
        (home.size() > c.size() && home.starts_with(c) && home[c.size()] == '/'))
      return true;
  }
  const std::array<std::string_view, 4> forms{"~", "$home", "${home}", home};
  for (auto form : forms) {
    for (std::string_view pre : {"cd ", "pushd ", "="}) {
      std::string needle = std::string(pre) + std::string(form);
      for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
        if (ends_command(text, at + needle.size())) return true;
      }
    }
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n' || text[i] == '&' || text[i] == ';' || text[i] == '|') {
      auto piece = std::string(text.substr(start, i - start));
      // Unicode white space around "cd" counts as well.
      std::string_view t = unicode::trim(piece);
      if (trim_ascii(t) == "cd") return true;
      start = i + 1;
    }
  }
  if (command_glob::goes_home(text, home)) return true;
  if (text.find("$(") != std::string_view::npos || text.find('`') != std::string_view::npos) {
    for (auto form : forms) {
      if (!form.empty() && text.find(form) != std::string_view::npos) return true;
    }
  }
  return false;
}

}  // namespace

Sensitive Sensitive::create(const fs::path& home, SensitiveMode mode, DesktopConfirm desktop) {
  auto entries = std::make_shared<std::vector<SensitiveEntry>>();
  std::set<std::vector<std::string>> seen;
  for (const auto& row : policy::sensitive_rows()) {
    fs::path joined = policy::join_rel(home, row.location);
    if (auto resolved = resolve_links(joined)) add_entry(*entries, seen, *resolved, row.location);
    add_entry(*entries, seen, joined, row.location);
  }
  Sensitive s;
  s.entries_ = std::move(entries);
  std::error_code ec;
  s.home_canon_ = fs::canonical(home, ec);
  if (ec) s.home_canon_ = home;
  s.home_ = home;
  s.desktop_ = std::move(desktop);
  s.mode_ = mode;
  return s;
}

Sensitive Sensitive::with_op(SensitiveOp op) const {
  Sensitive s = *this;
  s.op_ = op;
  s.decisions_ = std::make_shared<Decisions>();
  return s;
}

Sensitive Sensitive::with_confirm_ctx(ConfirmCtx ctx) const {
  Sensitive s = *this;
  s.ctx_ = std::move(ctx);
  return s;
}

bool Sensitive::may_wait_confirm() const {
  if (mode_ != SensitiveMode::Confirm) return false;
  if (desktop_) return true;
  return ctx_ && ctx_->confirms && ctx_->confirms->enabled();
}

bool Sensitive::confirm(const fs::path& path, std::string_view table_name, SensitiveOp op) const {
  {
    std::lock_guard lock(decisions_->m);
    for (const auto& [p, allowed] : decisions_->list) {
      if (policy::same_path(p, path)) return allowed;
    }
  }
  ConfirmAsk ask;
  ask.reason = confirm_reason::describe(table_name, op);
  if (ctx_ && ctx_->agent_purpose) ask.agent_purpose = unicode::shown_text(*ctx_->agent_purpose);
  ask.path = path;
  if (ctx_ && ctx_->op == "exec" && ctx_->command && !ctx_->command->empty())
    ask.command = unicode::shown_text(*ctx_->command, kShownCommandChars);
  ask.op = op;
  bool allowed = remote_confirm::ask(ctx_, desktop_, ask, home_);
  std::lock_guard lock(decisions_->m);
  decisions_->list.emplace_back(path, allowed);
  return allowed;
}

std::vector<SensitiveHit> Sensitive::command_hits(std::string_view command, const std::optional<fs::path>& cwd) const {
  if (mode_ == SensitiveMode::Allow) return {};
  std::string text = policy::normalise_words(command);
  std::string home = unicode::to_lower(policy::display(home_canon_));
  std::optional<std::string> cwd_text;
  if (cwd) cwd_text = unicode::to_lower(policy::display(*cwd));
  bool home_rel = home_relative(text, home, cwd_text);

  // One hit per row, in table order; a row found by its name in the text comes with its path
  // in this home folder, one found through an entry with the entry's path.
  const auto& rows = policy::sensitive_rows();
  std::vector<std::optional<fs::path>> reached(rows.size());
  auto row_of = [&](std::string_view name) {
    std::size_t r = 0;
    while (r < rows.size() && rows[r].location != name) ++r;
    return r;
  };
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::string loc = unicode::to_lower(rows[r].location);
    bool hit = home_rel && policy::contains_word(text, loc);
    for (std::string_view pre : {std::string_view("~/"), std::string_view("$home/"), std::string_view("${home}/")}) {
      hit = hit || policy::contains_word(text, std::string(pre) + loc);
    }
    if (hit || policy::contains_word(text, home + "/" + loc)) reached[r] = policy::join_rel(home_canon_, rows[r].location);
  }
  for (const auto& e : *entries_) {
    std::size_t r = row_of(e.name);
    if (r < rows.size() && !reached[r] && policy::contains_word(text, unicode::to_lower(policy::display(e.path))))
      reached[r] = e.path;
  }
  for (std::string_view name : command_glob::scan(text, home, cwd_text, home_rel)) {
    std::size_t r = row_of(name);
    if (r < rows.size() && !reached[r]) reached[r] = policy::join_rel(home_canon_, name);
  }
  std::vector<SensitiveHit> hits;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (reached[r]) hits.push_back(SensitiveHit{std::move(*reached[r]), std::string(rows[r].location)});
  }
  return hits;
}

std::pair<std::vector<fs::path>, std::vector<fs::path>> Sensitive::kernel_deny_paths(
    const std::vector<std::string>& leave_out) const {
  std::pair<std::vector<fs::path>, std::vector<fs::path>> out;
  if (mode_ == SensitiveMode::Allow) return out;
  static constexpr std::array<std::string_view, 7> kStartup{".zshrc",   ".zshenv",  ".zlogin",      ".bashrc",
                                                            ".profile", ".zprofile", ".bash_profile"};
  for (const auto& e : *entries_) {
    bool skip = false;
    for (const auto& n : leave_out) skip = skip || n == e.name;
    if (skip) continue;
    bool startup = false;
    for (auto n : kStartup) startup = startup || n == e.name;
    (startup ? out.second : out.first).push_back(e.path);
  }
  return out;
}

}  // namespace local_exec

namespace policy {

std::optional<std::string_view> match_sensitive(const std::vector<local_exec::SensitiveEntry>& entries,
                                                const fs::path& path) {
  std::vector<std::string> pc = components(path);
  for (auto& c : pc) c = unicode::to_lower(c);
  for (const auto& e : entries) {
    std::vector<std::string> ec = components(e.path);
    if (ec.size() > pc.size()) continue;
    bool all = true;
    for (std::size_t i = 0; i < ec.size() && all; ++i) all = unicode::to_lower(ec[i]) == pc[i];
    if (all) return e.name;
  }
  return std::nullopt;
}

namespace {

bool is_word_char(char32_t c) { return c == '-' || c == '_' || c == '.' || unicode::is_letter_or_digit(c); }

// The character that ends just before byte `at` (text is valid UTF-8).
char32_t char_before(std::string_view text, std::size_t at) {
  std::size_t start = at - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return unicode::next_char(text, start);
}

}  // namespace

bool contains_word(std::string_view text, std::string_view needle) {
  if (needle.empty()) return false;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    if (at > 0 && is_word_char(char_before(text, at))) continue;
    std::size_t end = at + needle.size();
    if (end < text.size()) {
      std::size_t pos = end;
      if (is_word_char(unicode::next_char(text, pos))) continue;
    }
    return true;
  }
  return false;
}

std::string normalise_words(std::string_view text) {
  std::string folded = unicode::to_lower(strip_quotes(text));
  for (;;) {
    std::string before = folded;
    for (std::size_t at; (at = folded.find("//")) != std::string::npos;) folded.replace(at, 2, "/");
    for (std::size_t at; (at = folded.find("/./")) != std::string::npos;) folded.replace(at, 3, "/");
    if (folded == before) return folded;
  }
}

std::string strip_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '"' && c != '\'' && c != '\\') out.push_back(c);
  }
  return out;
}

}  // namespace policy

namespace confirm_reason {

std::string describe(std::string_view table_name, local_exec::SensitiveOp op) {
  std::string label(policy::sensitive_label(table_name).value_or("这台电脑上的敏感位置"));
  unsigned char first = label.empty() ? 0 : static_cast<unsigned char>(label[0]);
  if ((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || (first >= '0' && first <= '9'))
    label.insert(0, " ");
  switch (op) {
    case local_exec::SensitiveOp::Read:
      return "Agent 需要读取" + label + "。";
    case local_exec::SensitiveOp::Write:
      return "Agent 需要修改" + label + "。";
    case local_exec::SensitiveOp::Exec:
      return "Agent 要运行的命令涉及" + label + "。";
  }
  return {};
}

}  // namespace confirm_reason
