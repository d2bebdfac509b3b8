// The search walk with layered ignore rules, the glob matcher, and the "glob" and "grep"
// operations. User patterns go to PCRE2 (Unicode classes and word edges), refused when they
// use back-references, look-around, recursion, callouts or verbs, and bounded while matching.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "local_exec/fileops/search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "gitignore/gitignore.h"
#include "gitignore/glob.h"
#include "json/members.h"
#include "json/object_builder.h"
#include "local_exec/fileops/commits.h"
#include "local_exec/fileops/held_path.h"
#include "local_exec/fileops/op_args.h"
#include "local_exec/fileops/search_ops.h"
#include "local_exec/fileops/sensitive_links.h"
#include "posix/dir_descent.h"
#include "posix/regular_file.h"
#include "posix/tree_walk.h"
#include "posix/unique_fd.h"
#include "private_key.h"
#include "unicode/case.h"
#include "unicode/text.h"

namespace fs = std::filesystem;
using local_exec::OpError;
using zv_filter::gitignore::Gitignore;
using zv_filter::gitignore::Glob;
using zv_filter::gitignore::Match;

namespace exec {

// ---- glob matcher ----

struct GlobMatcher::Impl {
  std::vector<Glob> alternatives;
};

GlobMatcher::GlobMatcher() : impl(std::make_unique<Impl>()) {}
GlobMatcher::~GlobMatcher() = default;
GlobMatcher::GlobMatcher(GlobMatcher&&) noexcept = default;
GlobMatcher& GlobMatcher::operator=(GlobMatcher&&) noexcept = default;

namespace {

std::vector<std::string_view> split_components(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto slash = s.find('/', start);
    out.push_back(s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

constexpr std::size_t kMaxAlternatives = 1024;
// Bytes of all the patterns that expanding may write, so that deep nesting or a long run of
// groups costs a bounded amount of work before it is refused.
constexpr std::size_t kMaxExpansionBytes = 1 << 20;

// The plain patterns that the {a,b} groups (outside classes and escapes) stand for, in order;
// nothing when the braces do not balance or the expansion passes its bounds. The first
// outermost group is expanded at a time, on a worklist rather than the stack.
std::optional<std::vector<std::string>> expand_braces(const std::string& pattern) {
  std::vector<std::string> out;
  std::vector<std::string> todo{pattern};  // the next pattern to look at is at the back
  std::size_t budget = kMaxExpansionBytes;
  while (!todo.empty()) {
    const std::string p = std::move(todo.back());
    todo.pop_back();
    std::size_t open = std::string::npos, close = std::string::npos;
    int depth = 0;
    bool in_class = false;
    std::vector<std::size_t> commas;
    for (std::size_t i = 0; i < p.size() && close == std::string::npos; ++i) {
      char c = p[i];
      if (c == '\\') {
        ++i;
        continue;
      }
      if (in_class) {
        if (c == ']') in_class = false;
        continue;
      }
      if (c == '[') {
        in_class = true;
        if (i + 1 < p.size() && (p[i + 1] == '!' || p[i + 1] == '^')) ++i;
        if (i + 1 < p.size() && p[i + 1] == ']') ++i;
        continue;
      }
      if (c == '{') {
        if (depth++ == 0) open = i;
      } else if (c == '}' && depth > 0) {
        if (--depth == 0) close = i;
      } else if (c == ',' && depth == 1) {
        commas.push_back(i);
      }
    }
    if (close == std::string::npos) {
      if (depth != 0 || out.size() >= kMaxAlternatives) return std::nullopt;
      out.push_back(p);
      continue;
    }
    // Every pattern still to look at gives one alternative at least.
    if (out.size() + todo.size() + commas.size() + 1 > kMaxAlternatives) return std::nullopt;
    commas.push_back(close);
    const std::string_view head = std::string_view(p).substr(0, open), tail = std::string_view(p).substr(close + 1);
    std::size_t from = open + 1;
    const std::size_t first = todo.size();
    for (std::size_t cpos : commas) {
      std::string alt;
      const std::size_t size = head.size() + (cpos - from) + tail.size();
      if (size + 1 > budget) return std::nullopt;
      budget -= size + 1;
      alt.reserve(size);
      alt.append(head).append(p, from, cpos - from).append(tail);
      todo.push_back(std::move(alt));
      from = cpos + 1;
    }
    std::reverse(todo.begin() + static_cast<std::ptrdiff_t>(first), todo.end());
  }
  return out;
}

}  // namespace

bool GlobMatcher::matches(std::string_view subject) const {
  auto comps = split_components(subject);
  for (const auto& g : impl->alternatives) {
    if (g.matches(comps)) return true;
  }
  return false;
}

std::expected<std::pair<GlobMatcher, bool>, OpError> compile_glob(std::string_view pattern) {
  const OpError bad{"protocol", "glob 模式无效"};
  auto alts = expand_braces(std::string(pattern));
  if (!alts) return std::unexpected(bad);
  GlobMatcher m;
  for (auto& a : *alts) {
    std::string_view p(a);
    while (p.starts_with("./")) p.remove_prefix(2);
    if (p.starts_with('/')) p.remove_prefix(1);
    auto g = Glob::compile(p, true);
    if (!g) return std::unexpected(bad);
    m.impl->alternatives.push_back(std::move(*g));
  }
  return std::pair{std::move(m), pattern.find('/') == std::string_view::npos};
}

bool has_nul(std::string_view bytes) { return bytes.find('\0') != std::string_view::npos; }

std::optional<std::string> relative_subject(const fs::path& start, std::string_view f, bool name_only) {
  const std::string& s = start.native();
  if (f.size() <= s.size() || f.compare(0, s.size(), s) != 0) return std::nullopt;
  std::string_view rel(f);
  rel.remove_prefix(s.size());
  if (!s.ends_with('/')) {
    if (!rel.starts_with('/')) return std::nullopt;
    rel.remove_prefix(1);
  }
  if (rel.empty()) return std::nullopt;
  if (name_only) {
    auto slash = rel.rfind('/');
    if (slash != std::string_view::npos) rel.remove_prefix(slash + 1);
  }
  return unicode::utf8_lossy(rel);
}

// ---- search walk ----

namespace {

struct Layer {
  std::string dir;  // absolute, without trailing "/" (empty for "/")
  Gitignore rules;
};

// A small file named relative to the folder `at` (AT_FDCWD: a path), up to 16 MiB.
std::optional<std::string> read_small(int at, const std::string& path) {
  auto file = posix::open_regular_at(at, path.c_str(), posix::FinalLink::Follow);
  if (!file) return std::nullopt;
  auto text = posix::read_bounded(*file, 16 << 20);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> read_small(const std::string& path) { return read_small(AT_FDCWD, path); }

// Folders a walk may not be able to open and still be complete: gone, not for us, or not a
// folder (any more). Anything else (out of descriptors or memory, an I/O error, a path too
// long) means the walk missed what it was asked to cover.
bool passed_over(const std::error_code& ec) {
  if (posix::is_way_lost(ec)) return false;  // the walk ended before the end of the tree
  switch (ec.value()) {
    case EACCES:
    case EPERM:
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
      return true;
    default:
      return false;
  }
}

void add_lines(Gitignore& g, std::string_view text) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A malformed line, or one past the matcher's bounds, is passed over, as git passes over
    // malformed ones; the rest of the file still applies.
    (void)g.add_line(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

// The ".gitignore" and ".ignore" of one folder as one layer (".ignore" lines win). The folder
// is `dir`, reached as `rel` from the folder `at` (AT_FDCWD: `rel` is a path).
std::optional<Layer> folder_layer(const std::string& dir, int at, const std::string& rel) {
  Layer layer{dir, {}};
  for (const char* name : {"/.gitignore", "/.ignore"}) {
    if (auto text = read_small(at, rel + name)) add_lines(layer.rules, *text);
  }
  if (layer.rules.empty()) return std::nullopt;
  return layer;
}

std::string dir_text(const fs::path& p) {
  std::string s = p.native();
  while (s.size() > 1 && s.ends_with('/')) s.pop_back();
  if (s == "/") s.clear();
  return s;
}

// The part of `abs` below the folder `dir` ("" for "/"); nothing unless it lies strictly inside.
std::optional<std::string_view> below(std::string_view abs, std::string_view dir) {
  if (abs.size() <= dir.size() + 1 || !abs.starts_with(dir) || abs[dir.size()] != '/') return std::nullopt;
  return abs.substr(dir.size() + 1);
}

// The user's own ignore file, where git finds it: core.excludesFile as git's configuration
// gives it (asked of git outside any repository, so that includes, "~" and the config files'
// places are git's own), else $XDG_CONFIG_HOME/git/ignore or ~/.config/git/ignore. A relative
// setting is a file in each work tree, as git reads it from the top of the one it runs in.
std::optional<std::string> global_ignore_file() {
  if (auto set = commits::git_with_timeout("/", {"config", "--path", "--get", "core.excludesFile"}, 4096,
                                           std::chrono::seconds(3));
      set && !set->truncated) {
    std::string value = set->bytes;
    if (value.ends_with('\n')) value.pop_back();
    if (value.empty()) return std::nullopt;
    return value;
  }
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return std::string(xdg) + "/git/ignore";
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.config/git/ignore";
  return std::nullopt;
}

// A path named in a git metadata file, taken relative to the folder `base`.
std::optional<std::string> named_path(const std::string& text, const std::string& base) {
  const auto first = text.find_first_not_of(" \t");
  const auto last = text.find_last_not_of(" \t\r\n");
  if (first == std::string::npos || last == std::string::npos || last < first) return std::nullopt;
  const std::string_view v = std::string_view(text).substr(first, last + 1 - first);
  return v.starts_with('/') ? std::string(v) : base + "/" + std::string(v);
}

// A git work tree: its folder, the rules of its info/exclude, and those of a relative global
// ignore file in it.
struct Repo {
  std::string root;
  Gitignore exclude;
  Gitignore global;
};

// The repository whose work tree is `dir`, when `dir` holds ".git". A ".git" file names the
// repository's folder ("gitdir: …"), and a linked work tree reads the exclude file of the
// repository it shares ("commondir").
std::optional<Repo> repo_at(const std::string& dir, int at, const std::string& rel,
                            const std::string& relative_global) {
  struct stat st{};
  if (::fstatat(at, (rel + "/.git").c_str(), &st, 0) != 0) return std::nullopt;
  Repo repo{dir, {}, {}};
  if (!relative_global.empty()) {
    if (auto text = read_small(at, rel + "/" + relative_global)) add_lines(repo.global, *text);
  }
  // Relative to `at` unless a metadata file names an absolute path.
  std::optional<std::string> git_dir = rel + "/.git";
  if (S_ISREG(st.st_mode)) {
    auto text = read_small(at, rel + "/.git");
    git_dir = text && text->starts_with("gitdir:") ? named_path(text->substr(7), rel) : std::nullopt;
  }
  if (git_dir) {
    if (auto common = read_small(at, *git_dir + "/commondir")) {
      if (auto shared = named_path(*common, *git_dir)) git_dir = shared;
    }
    if (auto text = read_small(at, *git_dir + "/info/exclude")) add_lines(repo.exclude, *text);
  }
  return repo;
}

}  // namespace

struct SearchWalk::State {
  // A folder entered, with what it added to the rules. Its path is the first `path_len` bytes
  // of `path`, so a deep tree costs one path, not one per level.
  struct Frame {
    std::size_t depth = 0;  // of its entries in the tree walk
    std::size_t path_len = 0;
    std::size_t layers = 0;  // layers added for this folder
    bool repo = false;       // the folder is a repository's work tree
  };
  std::vector<Layer> layers;  // the ignore files of the folders on the way, outermost first
  std::vector<Repo> repos;    // the repositories on the way, innermost last
  Gitignore global;           // outside every repository, or wherever the file is absolute
  std::string relative_global;  // a global file named relative to each work tree
  // Where the global rules are anchored outside every repository.
  std::string start;
  std::optional<posix::TreeWalk> walk;
  std::error_code root_error;  // the start could not be opened
  std::vector<Frame> stack;
  std::string path;  // of the innermost folder entered
  std::string name;  // of the entry last returned

  // Deeper ignore files first, then the innermost repository's exclude file, then the global
  // rules, both relative to that repository's work tree, as git matches them.
  bool ignored(const std::string& abs, bool is_dir) const {
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
      const auto rel = below(abs, it->dir);
      if (!rel) continue;
      switch (it->rules.matched(*rel, is_dir)) {
        case Match::Ignore: return true;
        case Match::Whitelist: return false;
        case Match::None: break;
      }
    }
    const auto rel = below(abs, repos.empty() ? start : repos.back().root);
    if (!rel) return false;
    if (!repos.empty()) {
      switch (repos.back().exclude.matched(*rel, is_dir)) {
        case Match::Ignore: return true;
        case Match::Whitelist: return false;
        case Match::None: break;
      }
    }
    const Gitignore& user = relative_global.empty() || repos.empty() ? global : repos.back().global;
    return user.matched(*rel, is_dir) == Match::Ignore;
  }

  // The folder `path`, reached as `rel` from the folder `at`, adds its rules.
  void enter(std::size_t depth, const std::string& folder, int at, const std::string& rel) {
    Frame f{depth, folder.size(), 0, false};
    if (auto layer = folder_layer(folder, at, rel)) {
      layers.push_back(std::move(*layer));
      f.layers = 1;
    }
    if (auto repo = repo_at(folder, at, rel, relative_global)) {
      repos.push_back(std::move(*repo));
      f.repo = true;
    }
    path = folder;
    stack.push_back(f);
  }

  // Back up to the folder that holds entries of `depth`.
  void leave_to(std::size_t depth) {
    while (stack.size() > 1 && stack.back().depth > depth) {
      for (std::size_t i = 0; i < stack.back().layers; ++i) layers.pop_back();
      if (stack.back().repo) repos.pop_back();
      stack.pop_back();
      path.resize(stack.back().path_len);
    }
  }
};

SearchWalk::SearchWalk(fs::path start, posix::UniqueFd fd) : s_(std::make_unique<State>()), start_(start) {
  const std::string root = dir_text(start);
  s_->start = root;
  if (auto g = global_ignore_file()) {
    if (!g->starts_with('/')) s_->relative_global = *g;
    if (auto text = read_small(g->starts_with('/') ? *g : root + "/" + *g)) add_lines(s_->global, *text);
  }
  // The folders above the start, outermost first.
  std::vector<std::string> parents;
  for (fs::path p = start.parent_path(); ; p = p.parent_path()) {
    parents.push_back(dir_text(p));
    if (p == p.parent_path()) break;
  }
  std::reverse(parents.begin(), parents.end());
  // The repository that holds the start, unless the start is one itself (entering it finds that).
  for (std::size_t i = parents.size(); i-- > 0;) {
    if (parents[i] == root) continue;
    if (auto repo = repo_at(parents[i], AT_FDCWD, parents[i], s_->relative_global)) {
      s_->repos.push_back(std::move(*repo));
      break;
    }
  }
  for (const std::string& dir : parents) {
    if (dir == root) continue;
    if (auto layer = folder_layer(dir, AT_FDCWD, dir)) s_->layers.push_back(std::move(*layer));
  }
  if (!fd.ok()) {
    s_->root_error = std::make_error_code(std::errc::not_a_directory);
    return;
  }
  s_->enter(0, root, AT_FDCWD, root.empty() ? "/" : root);
  s_->walk.emplace(std::move(fd));
}

SearchWalk::~SearchWalk() = default;
SearchWalk::SearchWalk(SearchWalk&&) noexcept = default;

std::expected<std::optional<WalkEntry>, std::error_code> SearchWalk::next() {
  if (!s_->walk) {
    if (s_->root_error && !passed_over(s_->root_error)) {
      const auto ec = std::exchange(s_->root_error, {});
      return std::unexpected(ec);
    }
    return std::nullopt;
  }
  for (;;) {
    auto step = s_->walk->next();
    if (!step) {
      if (passed_over(step.error())) continue;
      s_->walk.reset();
      return std::unexpected(step.error());
    }
    if (!*step) {
      s_->walk.reset();
      return std::nullopt;
    }
    const posix::TreeWalk::Entry& e = **step;
    s_->leave_to(e.depth);
    const bool is_dir = e.kind == posix::TreeWalk::Kind::Dir;
    if (e.name.starts_with('.') || (!is_dir && e.kind != posix::TreeWalk::Kind::File)) {
      if (is_dir) s_->walk->prune();  // hidden folders are not entered
      continue;
    }
    s_->name.assign(e.name);
    std::string abs = s_->path + "/" + s_->name;
    if (s_->ignored(abs, is_dir)) {
      if (is_dir) s_->walk->prune();
      continue;
    }
    if (is_dir) {
      s_->enter(e.depth + 1, abs, e.dir, s_->name);
      continue;
    }
    return WalkEntry{std::move(abs), true, e.dir, s_->name};
  }
}

std::expected<HeldStart, OpError> hold_start(const local_exec::Roots& roots, const fs::path& start) {
  HeldStart h;
  std::string name = start.filename().string();
  if (is_root(roots, start)) {
    // A root is the user's own folder, as its path names it.
    h.at = posix::open_dir(start == start.root_path() ? start : start.parent_path());
    if (!h.at.ok()) return std::unexpected(io_err(std::error_code(errno, std::generic_category()), "搜索起点"));
    if (start == start.root_path()) name = ".";
  } else {
    auto held = hold_parent(roots, start, false, "搜索起点");
    if (!held) return std::unexpected(held.error());
    h.at = std::move(held->dir);
  }
  struct ::stat st{};
  if (!posix::lstat_at(h.at.get(), name, st)) {
    return std::unexpected(io_err(std::error_code(errno, std::generic_category()), "搜索起点"));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(OpError{"path_denied", "路径不在授权目录内"});
  h.name = std::move(name);
  h.is_file = S_ISREG(st.st_mode);
  if (S_ISDIR(st.st_mode)) {
    h.dir = posix::UniqueFd(::openat(h.at.get(), h.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  }
  return h;
}

namespace {

// "a" is "b" or lies below it, comparing lower-cased whole components.
bool at_or_below(const std::string& a, const std::string& b) {
  return a.size() >= b.size() && a.compare(0, b.size(), b) == 0 &&
         (a.size() == b.size() || a[b.size()] == '/' || b == "/");
}

// Whether a walk from `start` can meet a sensitive location at all: one lies below the start,
// or the start lies inside one. Most searches meet none and need not ask for every file.
bool walk_may_meet_sensitive(const local_exec::Roots& roots, const fs::path& start) {
  const auto& guard = roots.guard();
  if (!guard || guard->mode() == local_exec::SensitiveMode::Allow) return false;
  const std::string s = unicode::to_lower(start.native());
  for (const auto& e : guard->entries()) {
    const std::string p = unicode::to_lower(e.path.native());
    if (at_or_below(p, s) || at_or_below(s, p)) return true;
  }
  return false;
}

}  // namespace

std::expected<void, OpError> walk_files(SearchWalk walk, const local_exec::Roots& roots,
                                        const std::function<bool(const WalkEntry&)>& use) {
  const bool check = walk_may_meet_sensitive(roots, walk.start());
  for (;;) {
    auto e = walk.next();
    if (!e) return std::unexpected(io_err(e.error(), "目录"));
    if (!*e) return {};
    if (!(*e)->is_file || (check && roots.skip_in_walk(fs::path((*e)->path)))) continue;
    if (!use(**e)) return {};
  }
}

// ---- glob ----

OpResult glob_op(const json::Value& args, const local_exec::Roots& roots, const fs::path& cwd,
                 const local_exec::ExecLimits& limits) {
  auto pattern = arg_required(args, "pattern");
  if (!pattern) return std::unexpected(pattern.error());
  auto start = roots.resolve(cwd, json::string_or(args, "path", "."));
  if (!start) return std::unexpected(OpError{"path_denied", start.error()});
  auto held = hold_start(roots, *start);
  if (held && !held->dir.ok()) return std::unexpected(OpError{"not_found", "搜索起点不是目录"});
  if (!held) return std::unexpected(held.error());
  auto compiled = compile_glob(*pattern);
  if (!compiled) return std::unexpected(compiled.error());
  const auto& [matcher, name_only] = *compiled;
  std::vector<std::string> kept;
  auto walked = walk_files(SearchWalk(*start, std::move(held->dir)), roots, [&](const WalkEntry& file) {
    auto subject = relative_subject(*start, file.path, name_only);
    if (subject && matcher.matches(*subject)) kept.push_back(unicode::utf8_lossy(file.path));
    return true;
  });
  if (!walked) return std::unexpected(walked.error());
  std::stable_sort(kept.begin(), kept.end());
  const bool truncated = kept.size() > limits.list_cap;
  if (truncated) kept.resize(limits.list_cap);
  return json::ObjectBuilder(2).add("files", kept).add("truncated", truncated).take();
}

// ---- grep ----

namespace {

constexpr std::size_t kMaxCompiled = 4'194'304;
constexpr std::uint32_t kMatchLimit = 20'000'000;
constexpr std::uint32_t kDepthLimit = 100'000;

// Constructs this program refuses in user patterns: back-references, look-around, recursion
// and subroutine calls, callouts, and (*VERB)s (which also carry start-of-pattern options).
bool refused_construct(std::string_view p) {
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) return false;
      char n = p[i + 1];
      if (n == 'Q') {
        auto end = p.find("\\E", i + 2);
        if (end == std::string_view::npos) return false;
        i = end + 1;
        continue;
      }
      if (!in_class && ((n >= '1' && n <= '9') || n == 'g' || n == 'k')) return true;
      ++i;
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      continue;
    }
    if (c == '[') {
      in_class = true;
      if (i + 1 < p.size() && p[i + 1] == '^') ++i;
      if (i + 1 < p.size() && p[i + 1] == ']') ++i;
      continue;
    }
    if (c != '(' || i + 1 >= p.size()) continue;
    char n = p[i + 1];
    if (n == '*') return true;
    if (n != '?') continue;
    std::string_view rest = p.substr(i + 2);
    if (rest.starts_with('=') || rest.starts_with('!') || rest.starts_with("<=") || rest.starts_with("<!") ||
        rest.starts_with('C') || rest.starts_with('R') || rest.starts_with('&') || rest.starts_with("P=") ||
        rest.starts_with("P>") || rest.starts_with('+') ||
        (!rest.empty() && ((rest[0] >= '0' && rest[0] <= '9') || rest[0] == '-'))) {
      if (rest.starts_with('-') && rest.size() > 1 && !(rest[1] >= '0' && rest[1] <= '9')) continue;  // (?-i)
      return true;
    }
  }
  return false;
}

// A run of bytes that every match of a pattern contains, taken from the literal characters at
// its top level; empty when there is none worth looking for (a top-level alternative, inline
// options, a caseless pattern). `whole` when the pattern is that literal and nothing else.
struct RequiredLiteral {
  std::string bytes;
  bool whole = false;
};

RequiredLiteral required_literal(std::string_view p, bool caseless) {
  if (caseless || p.find("(?") != std::string_view::npos || p.find("\\Q") != std::string_view::npos) return {};
  std::string best, run;
  bool whole = true;
  int depth = 0;
  auto end_run = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  auto brk = [&] {
    whole = false;
    end_run();
  };
  // The last character of the run (all its UTF-8 bytes) is optional after all.
  auto drop_last = [&] {
    while (!run.empty() && (static_cast<unsigned char>(run.back()) & 0xC0) == 0x80) run.pop_back();
    if (!run.empty()) run.pop_back();
  };
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) return {};
      const unsigned char n = static_cast<unsigned char>(p[++i]);
      if (n >= 0x80 || (n >= '1' && n <= '9')) return {};
      if (depth == 0 && !std::isalnum(n) && n != '\n' && n != '\r') {
        run += static_cast<char>(n);
        continue;
      }
      brk();
      // The characters that belong to the escape: a braced argument, a property letter, hex
      // or octal digits, a control letter.
      auto next_is = [&](auto pred) { return i + 1 < p.size() && pred(static_cast<unsigned char>(p[i + 1])); };
      if (std::string_view("pPxoNgk").find(static_cast<char>(n)) != std::string_view::npos &&
          next_is([](unsigned char d) { return d == '{'; })) {
        const auto close = p.find('}', i + 1);
        if (close == std::string_view::npos) return {};
        i = close;
      } else if (n == 'p' || n == 'P' || n == 'c') {
        ++i;
      } else if (n == 'x') {
        for (int k = 0; k < 2 && next_is([](unsigned char d) { return std::isxdigit(d) != 0; }); ++k) ++i;
      } else if (n == '0') {
        for (int k = 0; k < 2 && next_is([](unsigned char d) { return d >= '0' && d <= '7'; }); ++k) ++i;
      }
      continue;
    }
    if (c == '[') {
      // A class: to its closing bracket, past a leading "^" or "]", escapes and [:name:].
      brk();
      std::size_t j = i + 1;
      if (j < p.size() && p[j] == '^') ++j;
      if (j < p.size() && p[j] == ']') ++j;
      for (; j < p.size() && p[j] != ']'; ++j) {
        if (p[j] == '\\') {
          ++j;
        } else if (p[j] == '[' && j + 1 < p.size() && (p[j + 1] == ':' || p[j + 1] == '.' || p[j + 1] == '=')) {
          const auto close = p.find(std::string{p[j + 1], ']'}, j + 2);
          if (close == std::string_view::npos) return {};
          j = close + 1;
        }
      }
      if (j >= p.size()) return {};
      i = j;
      continue;
    }
    if (c == '(') {
      brk();
      ++depth;
      continue;
    }
    if (c == ')') {
      brk();
      if (depth > 0) --depth;
      continue;
    }
    if (c == '|' && depth == 0) return {};
    if (depth > 0) continue;
    if (c == '*' || c == '?') {
      drop_last();
      brk();
      continue;
    }
    if (c == '+') {
      brk();
      continue;
    }
    if (c == '{') {
      // A counted repeat may be zero times, and its numbers are no text; a brace that starts
      // none is a literal, left out.
      drop_last();
      brk();
      const auto close = p.find_first_not_of("0123456789,", i + 1);
      if (close != std::string_view::npos && p[close] == '}') i = close;
      continue;
    }
    if (c == '.' || c == '^' || c == '$' || c == '\n' || c == '\r') {
      brk();
      continue;
    }
    run += c;
  }
  end_run();
  if (best.empty()) return {};
  return RequiredLiteral{std::move(best), whole};
}

// One user pattern compiled twice: as given (each line, or the whole file, matched alone) and,
// where it means the same, in multi-line mode to find the next candidate line of a whole file
// in one call instead of one call per line.
class Regex {
 public:
  ~Regex() {
    if (md_) pcre2_match_data_free(md_);
    if (mctx_) pcre2_match_context_free(mctx_);
    if (code_) pcre2_code_free(code_);
    if (lines_code_) pcre2_code_free(lines_code_);
  }
  static std::unique_ptr<Regex> compile(const std::string& pattern, bool caseless) {
    if (refused_construct(pattern)) return nullptr;
    auto r = std::make_unique<Regex>();
    std::uint32_t opts = PCRE2_UTF | PCRE2_UCP | PCRE2_NEVER_BACKSLASH_C | PCRE2_MATCH_INVALID_UTF |
                         PCRE2_NO_AUTO_CAPTURE;
    if (caseless) opts |= PCRE2_CASELESS;
    r->code_ = build(pattern, opts | PCRE2_DOLLAR_ENDONLY);
    if (r->code_ == nullptr) return nullptr;
    std::size_t size = 0;
    if (pcre2_pattern_info(r->code_, PCRE2_INFO_SIZE, &size) != 0 || size > kMaxCompiled) return nullptr;
    // Multi-line "^" and "$" are the line anchors of a file without carriage returns, unless the
    // pattern speaks of the whole subject or changes options itself.
    const bool same_per_line = pattern.find("\\A") == std::string::npos && pattern.find("\\z") == std::string::npos &&
                               pattern.find("\\Z") == std::string::npos && pattern.find("\\G") == std::string::npos &&
                               pattern.find("(?") == std::string::npos;
    if (same_per_line) r->lines_code_ = build(pattern, opts | PCRE2_MULTILINE);
    r->mctx_ = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(r->mctx_, kMatchLimit);
    pcre2_set_depth_limit(r->mctx_, kDepthLimit);
    r->md_ = pcre2_match_data_create(1, nullptr);
    r->literal_ = required_literal(pattern, caseless);
    // A short run saves nothing over the matcher's own scan.
    if (r->literal_.bytes.size() < 3 && !r->literal_.whole) r->literal_ = {};
    return r;
  }
  const RequiredLiteral& literal() const { return literal_; }
  // True on a match; nothing when a limit stopped the matcher. A text without the pattern's
  // required bytes is passed over without running the matcher.
  std::optional<bool> find_in(std::string_view text) {
    if (!literal_.bytes.empty()) {
      const bool present = ::memmem(text.data(), text.size(), literal_.bytes.data(), literal_.bytes.size()) != nullptr;
      if (!present || literal_.whole) return present;
    }
    return find(text);
  }
  // True on a match; nothing when a limit stopped the matcher.
  std::optional<bool> find(std::string_view text) {
    int rc = run(code_, text, 0);
    if (rc >= 0) return true;
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    return std::nullopt;
  }
  bool can_scan_lines(std::string_view text) const {
    return lines_code_ != nullptr && text.find('\r') == std::string_view::npos;
  }
  // Where the next candidate match at or after `from` starts (npos: none); nothing on a limit.
  std::optional<std::size_t> next_candidate(std::string_view text, std::size_t from) {
    int rc = run(lines_code_, text, from);
    if (rc == PCRE2_ERROR_NOMATCH) return std::string_view::npos;
    if (rc < 0) return std::nullopt;
    return static_cast<std::size_t>(pcre2_get_ovector_pointer(md_)[0]);
  }

 private:
  static pcre2_code* build(const std::string& pattern, std::uint32_t opts) {
    int err = 0;
    PCRE2_SIZE off = 0;
    pcre2_code* code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), opts, &err, &off, nullptr);
    if (code != nullptr) (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // else the interpreter runs
    return code;
  }
  int run(pcre2_code* code, std::string_view text, std::size_t from) {
    return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0, md_, mctx_);
  }

  pcre2_code* code_ = nullptr;
  pcre2_code* lines_code_ = nullptr;
  pcre2_match_context* mctx_ = nullptr;
  pcre2_match_data* md_ = nullptr;
  RequiredLiteral literal_;
};

// Calls `hit` with the number and text of each line that the pattern matches alone; false
// when a matching limit was reached.
template <class F>
bool matching_lines(Regex& re, std::string_view text, F&& hit) {
  if (const RequiredLiteral& lit = re.literal(); !lit.bytes.empty()) {
    // Only a line that holds the required bytes can match: each place they occur names the one
    // line the matcher then checks alone.
    const char* base = text.data();
    std::size_t line_start = 0;
    std::uint64_t n = 1;
    while (line_start < text.size()) {
      const void* found =
          ::memmem(base + line_start, text.size() - line_start, lit.bytes.data(), lit.bytes.size());
      if (!found) break;
      const std::size_t at = static_cast<const char*>(found) - base;
      while (const void* nl = std::memchr(base + line_start, '\n', at - line_start)) {
        line_start = static_cast<const char*>(nl) - base + 1;
        ++n;
      }
      const void* nl = std::memchr(base + at, '\n', text.size() - at);
      const std::size_t end = nl ? static_cast<const char*>(nl) - base : text.size();
      std::string_view line = text.substr(line_start, end - line_start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      std::optional<bool> m = lit.whole ? std::optional<bool>(true) : re.find(line);
      if (!m) return false;
      if (*m) hit(n, line);
      line_start = end + 1;
      ++n;
    }
    return true;
  }
  if (!re.can_scan_lines(text)) {
    std::uint64_t n = 0;
    bool limited = false;
    for_each_line(text, [&](std::string_view line) {
      ++n;
      auto m = re.find(line);
      if (!m) return !(limited = true);
      if (*m) hit(n, line);
      return true;
    });
    return !limited;
  }
  // A line that matches alone holds a multi-line match that starts no later than that line's
  // own, so the lines before the next candidate cannot match; the candidate's line is checked alone.
  std::size_t line_start = 0;
  std::uint64_t n = 1;
  while (line_start < text.size()) {
    auto at = re.next_candidate(text, line_start);
    if (!at) return false;
    if (*at == std::string_view::npos) break;
    // The line that holds the candidate; one that starts on a line feed belongs to the line it ends.
    for (auto nl = text.find('\n', line_start); nl != std::string_view::npos && nl < *at;
         nl = text.find('\n', line_start)) {
      line_start = nl + 1;
      ++n;
    }
    if (line_start >= text.size()) break;
    std::size_t end = text.find('\n', line_start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(line_start, end - line_start);
    auto m = re.find(line);
    if (!m) return false;
    if (*m) hit(n, line);
    line_start = end + 1;
    ++n;
  }
  return true;
}

// Nothing for a file that is another name of a sensitive file: the walk's path checks cannot
// see it. The open follows no link made since the walk saw a regular file there.
std::optional<std::string> read_file_capped(int at, const char* name, std::uint64_t cap, SensitiveLinks& links) {
  auto file = posix::open_regular_at(at, name);
  if (!file || links.hit(file->st)) return std::nullopt;
  auto bytes = posix::read_bounded(*file, static_cast<std::size_t>(cap));
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

const OpError kTimeout{"timeout", "操作超时"};

}  // namespace

OpResult grep_op(const json::Value& args, const local_exec::Roots& roots, const fs::path& cwd,
                 const local_exec::ExecLimits& limits) {
  auto pattern = arg_required(args, "pattern");
  if (!pattern) return std::unexpected(pattern.error());
  auto start = roots.resolve(cwd, json::string_or(args, "path", "."));
  if (!start) return std::unexpected(OpError{"path_denied", start.error()});
  auto re = Regex::compile(*pattern, json::true_member(args, "case_insensitive"));
  if (!re) return std::unexpected(OpError{"protocol", "正则表达式无效"});
  std::optional<std::pair<GlobMatcher, bool>> filter;
  if (std::string g = json::string_or(args, "glob"); !g.empty()) {
    auto compiled = compile_glob(g);
    if (!compiled) return std::unexpected(compiled.error());
    filter = std::move(*compiled);
  }
  const std::string mode = json::string_or(args, "output_mode", "files_with_matches");
  const std::string& literal = re->literal().bytes;
  const bool ascii_literal = !literal.empty() && std::all_of(literal.begin(), literal.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80;
  });
  local_exec::Capture cap(limits.capture_chars);
  SensitiveLinks links(roots.guard());
  bool first = true;
  auto push = [&](const std::string& entry) {
    if (!first) cap.push("\n");
    first = false;
    cap.push(entry);
  };
  std::optional<OpError> failed;
  // Searches one file (the name `name` in the folder `at`); false once the search must stop.
  const auto search = [&](int at, const char* name, const std::string& path) {
    if (cap.total() > 4 * limits.capture_chars) return false;
    if (filter) {
      auto subject = relative_subject(*start, path, filter->second);
      if (!subject || !filter->first.matches(*subject)) return true;
    }
    auto bytes = read_file_capped(at, name, limits.file_cap_bytes, links);
    if (!bytes || has_nul(std::string_view(*bytes).substr(0, zv_filter::kHeadBytes))) return true;
    // Without the pattern's required bytes a file cannot match: a text made valid UTF-8 gains
    // only replacement characters, never the ASCII of a literal, so most files need neither
    // that pass nor the matcher.
    if (ascii_literal && ::memmem(bytes->data(), bytes->size(), literal.data(), literal.size()) == nullptr) return true;
    const std::string text = unicode::is_utf8(*bytes) ? std::move(*bytes) : unicode::utf8_lossy(*bytes);
    const std::string shown = unicode::utf8_lossy(path);
    if (mode == "content" || mode == "count") {
      std::uint64_t count = 0;
      const bool whole = matching_lines(*re, text, [&](std::uint64_t n, std::string_view line) {
        ++count;
        if (mode == "content") push(shown + ":" + std::to_string(n) + ":" + std::string(line));
      });
      if (!whole) failed = kTimeout;
      if (mode == "count" && count > 0) push(shown + ":" + std::to_string(count));
    } else {
      auto hit = re->find_in(text);
      if (!hit) failed = kTimeout;
      if (hit && *hit) push(shown);
    }
    return !failed;
  };
  // Nothing is found where nothing stands.
  auto held = hold_start(roots, *start);
  if (!held && held.error().code != "not_found") return std::unexpected(held.error());
  if (held && held->is_file) {
    (void)search(held->at.get(), held->name.c_str(), start->native());
  } else if (held && held->dir.ok()) {
    auto walked = walk_files(SearchWalk(*start, std::move(held->dir)), roots, [&](const WalkEntry& file) {
      return search(file.dir, std::string(file.name).c_str(), file.path);
    });
    if (!walked) return std::unexpected(walked.error());
  }
  if (failed) return std::unexpected(*failed);
  auto [out, truncated] = cap.finish();
  return json::ObjectBuilder(2).add("text", out).add("truncated", truncated).take();
}

}  // namespace exec
