// The commit queries: which folder may be asked, the fixed git command lines, and the
// history and detail replies.
#include "local_exec/fileops/commits.h"

#include <sys/stat.h>

#include <algorithm>

#include "json/object_builder.h"
#include "local_exec/fileops/blocking_run.h"
#include "local_exec/fileops/commits_parse.h"
#include "local_exec/fileops/files.h"
#include "local_exec/policy/path_parts.h"
#include "local_exec/policy/roots.h"
#include "local_exec/policy/sensitive.h"
#include "posix/regular_file.h"
#include "unicode/text.h"

namespace fs = std::filesystem;
using local_exec::FileRequest;

namespace commits {
namespace {

// Answers the commit queries by running git in one folder and shaping its output into JSON. The
// request enters at serve, which puts the folder behind a sensitive guard and hands it to history
// or detail; both first make sure that the folder is the top of a work tree and that its git
// directory belongs to it. Every run goes through git_with_timeout, and an id is checked to be
// full hexadecimal before it goes on a command line, so it cannot be taken for an option.
constexpr std::chrono::seconds kGitTimeout{12};

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Git ends its answer with a newline, which would otherwise fail the id check or become part of a
// path.
std::string decoded_trim(const std::string& bytes) {
  const std::string text = unicode::utf8_lossy(bytes);
  return std::string(unicode::trim(text));
}

// Compares name by name, so "/a/b" and "/a/bc" differ. Links are not resolved here, so both sides
// must be resolved beforehand.
bool same_components(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// A path that does not exist gives nothing, which the callers treat as a refusal.
std::optional<fs::path> canonical_or_none(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// A path that git keeps in its metadata, relative ones taken from the folder `base`.
std::optional<fs::path> recorded_path(const std::string& text, const fs::path& base) {
  const std::string value(unicode::trim(text));
  // An empty record joined to the base would resolve to the base itself and could pass for a real
  // one.
  if (value.empty()) return std::nullopt;
  return canonical_or_none(value.starts_with('/') ? fs::path(value) : base / value);
}

}  // namespace

// Whether git reads this work tree's own history: git itself finds the git directory (a
// ".git" file may name any folder: a linked work tree's admin folder, a submodule's folder in
// its superproject, a separate git directory), which, with the common one a linked work tree
// shares, must lie outside the sensitive locations; and wherever the git directory records
// its work tree, the record must lead back to this folder. A ".git" file that names another
// repository's ".git" folder, or another work tree's admin folder, is refused.
std::optional<RepoDirs> own_repository(const local_exec::Roots& roots, const fs::path& folder) {
  // One run gives three lines in the order of the options: the git directory, the common directory
  // and the bare flag.
  auto out = git(folder, {"rev-parse", "--path-format=absolute", "--absolute-git-dir", "--git-common-dir",
                          "--is-bare-repository"},
                 8192);
  if (!out || out->truncated) return std::nullopt;
  std::vector<std::string> lines;
  const std::string text = unicode::utf8_lossy(out->bytes);
  for (std::size_t start = 0; start < text.size();) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line(unicode::trim(std::string_view(text).substr(start, nl - start)));
    if (!line.empty()) lines.push_back(std::move(line));
    start = nl + 1;
  }
  // A directory name with a newline in it would add a line, so any other count is refused; so is a
  // bare repository, which has no work tree.
  if (lines.size() != 3 || lines[2] != "false") return std::nullopt;
  const auto git_dir = canonical_or_none(lines[0]);
  const auto common_dir = canonical_or_none(lines[1]);
  if (!git_dir || !common_dir) return std::nullopt;
  if (const auto& guard = roots.guard(); guard && guard->mode() != local_exec::SensitiveMode::Allow) {
    for (const fs::path& p : {*git_dir, *common_dir}) {
      if (policy::match_sensitive(guard->entries(), p)) return std::nullopt;
    }
  }
  const fs::path dot_git = folder / ".git";
  struct ::stat st{};
  // The link itself is examined, not its target: a ".git" that is a symbolic link is neither a
  // directory nor a regular file below and is refused.
  if (::lstat(dot_git.c_str(), &st) != 0) return std::nullopt;
  const RepoDirs dirs{*git_dir, *common_dir};
  const auto own = [&](bool yes) { return yes ? std::optional<RepoDirs>(dirs) : std::nullopt; };
  // A real ".git" directory counts only when it is the one git chose.
  if (S_ISDIR(st.st_mode)) return own(same_components(*git_dir, dot_git));
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  // A linked work tree's admin folder names the ".git" file of the work tree it serves.
  if (!same_components(*git_dir, *common_dir)) {
    // Opened without following a link or waiting on a FIFO, read only as a regular file.
    auto named = posix::read_regular(*git_dir / "gitdir", 4096);
    auto back = named ? recorded_path(*named, *git_dir) : std::nullopt;
    auto ours = canonical_or_none(dot_git);
    return own(back && ours && same_components(*back, *ours));
  }
  // A submodule's git directory (and any other that says so) names its work tree in its
  // configuration, relative to itself.
  if (auto set = git(folder, {"config", "--get", "core.worktree"}, 4096); set && !set->truncated) {
    auto back = recorded_path(unicode::utf8_lossy(set->bytes), *git_dir);
    return own(back && same_components(*back, folder));
  }
  // Without a record, a folder named ".git" is the git directory of the folder around it;
  // a separate git directory has no work tree of its own.
  return own(git_dir->filename() != ".git");
}

namespace {

json::Value history(const local_exec::Roots& roots, const fs::path& folder, const FileRequest& req) {
  // A folder without history of its own, or a sensitive path filter, gets a successful reply with
  // no items rather than an error.
  const json::Value empty = reply(req.request_id, "", {}, false);
  const std::string rev = ascii_lower(req.rev.value_or(""));
  if (!rev.empty() && !is_commit_id(rev)) return files::fail(req, "not_found");
  auto path = clean_path(req.path);
  if (!path) return files::fail(req, "internal");
  if (!path->empty() && sensitive_path(*path)) return empty;
  if (!is_repo_root(folder) || !own_repository(roots, folder)) return empty;
  auto head = rev_parse(folder, "HEAD^{commit}");
  if (!head) return empty;
  const std::string start = rev.empty() ? *head : rev;
  // A well-formed id may still be absent from this repository or name something other than a
  // commit.
  if (!rev_parse(folder, start + "^{commit}")) return files::fail(req, "not_found");
  const std::int64_t skip = std::clamp<std::int64_t>(req.skip.value_or(0), 0, 1'000'000);
  // No limit means 31 items; a limit of 0 becomes 1 and one of 500 becomes 101.
  const std::int64_t n = req.limit ? std::clamp<std::int64_t>(*req.limit, 1, 101) : 31;
  // The format must match parse_log: \x1e opens each commit, \x1f separates its eight fields and
  // \x1d separates the co-author values. With --full-diff the numstat lines cover the whole commit
  // even when a path filter selects it, so the file count is not reduced to the filter. The
  // closing "--" keeps the path added next from being read as a revision.
  std::vector<std::string> args = {
      "-c", "log.showSignature=false", "-c", "core.quotepath=true", "log", "--no-color", "--no-ext-diff",
      "--no-textconv", "--numstat", "--full-diff",
      "--format=%x1e%H%x1f%P%x1f%an%x1f%at%x1f%s%x1f%ae%x1f%ce%x1f%(trailers:key=Co-authored-by,valueonly,separator=%x1d)",
      "--skip=" + std::to_string(skip), "-n", std::to_string(n), start, "--"};
  if (!path->empty()) args.push_back(*path);
  auto out = git(folder, args, 1'048'576);
  if (!out) return files::fail(req, "internal");
  // The starting id goes in front of the first \x1e, where parse_log expects the head. It is the
  // requested revision when there is one, else the current HEAD.
  const std::string text = start + "\n" + unicode::utf8_lossy(out->bytes);
  auto parsed = parse_log(text, out->truncated, req.agent_email);
  return reply(req.request_id, parsed.head, std::move(parsed.items), out->truncated);
}

json::Value detail(const local_exec::Roots& roots, const fs::path& folder, const FileRequest& req) {
  const std::string sha = ascii_lower(req.sha.value_or(""));
  if (!is_commit_id(sha)) return files::fail(req, "not_found");
  if (!is_repo_root(folder) || !own_repository(roots, folder)) return files::fail(req, "not_found");
  auto v = rev_parse(folder, sha + "^{commit}");
  // The id must be that of the commit itself: the id of an annotated tag leads to a commit with
  // another id and is refused.
  if (!v || *v != sha) return files::fail(req, "not_found");
  std::string base;
  // A merge is compared with its first parent only.
  if (auto parent = rev_parse(folder, sha + "^1")) {
    base = *parent;
  } else {
    // A root commit has no parent, so it is compared with the empty tree. The run's input is the
    // null device, so git hashes zero bytes and returns the empty tree's id in the repository's
    // own hash format, 40 or 64 digits.
    auto tree = git(folder, {"hash-object", "-t", "tree", "--stdin"}, 256);
    if (!tree) return files::fail(req, "internal");
    base = decoded_trim(tree->bytes);
  }
  if (!is_commit_id(base)) return files::fail(req, "internal");
  // With -z the paths come unquoted and end in NUL, so tabs and newlines in names survive.
  std::vector<std::string> args = {"-c", "core.quotepath=false", "diff", "--no-color", "--no-ext-diff",
                                   "--no-textconv", "-M", "--name-status", "-z", base, sha};
  auto names = git(folder, args, 2'097'152);
  if (!names) return files::fail(req, "internal");
  // Only the output flag changes, so both runs pair the same files and parse_detail can join the
  // two lists by path.
  std::replace(args.begin(), args.end(), std::string("--name-status"), std::string("--numstat"));
  auto nums = git(folder, args, 2'097'152);
  if (!nums) return files::fail(req, "internal");
  auto d = parse_detail(sha, diff_text(names->bytes, names->truncated), diff_text(nums->bytes, nums->truncated));
  return json::ObjectBuilder(3).add("request_id", req.request_id).add("ok", true).add("commit", d).take();
}

}  // namespace

// The folder's own options come before the arguments of the query, because git takes its global
// options only ahead of the subcommand.
std::optional<GitOutput> git_with_timeout(const fs::path& folder, const std::vector<std::string>& args,
                                          std::size_t limit, std::chrono::milliseconds timeout) {
  fileops::RunRequest req;
  req.program = "git";
  // A configured file monitor is not consulted, and a path filter such as "*.c" means a file of
  // that very name, not a pattern.
  req.args = {"-C", folder.string(), "-c", "core.fsmonitor=false", "--no-pager", "--literal-pathspecs"};
  req.args.insert(req.args.end(), args.begin(), args.end());
  // Left in the environment, these could point git at another repository or index than the
  // folder's, or run an external diff program.
  req.env_remove = {"GIT_DIR",   "GIT_WORK_TREE", "GIT_INDEX_FILE",   "GIT_OBJECT_DIRECTORY",
                     "GIT_COMMON_DIR", "GIT_NAMESPACE", "GIT_EXTERNAL_DIFF"};
  // Git fails instead of asking for credentials on a terminal, and skips optional work that would
  // take a lock beside the user's own git commands.
  req.env_set = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_OPTIONAL_LOCKS", "0"}};
  req.new_group = true;
  req.limit = limit;
  req.timeout = timeout;
  req.poll = std::chrono::milliseconds(5);
  auto run = fileops::run_blocking(req);
  if (!run) return std::nullopt;
  // Tested before the exit status: once the reader has stopped at the limit, the child can block
  // on the full pipe until it is killed, and its output still counts as a cut result.
  if (run->out.size() > limit) {
    run->out.resize(limit);
    return GitOutput{std::move(run->out), true};
  }
  if (!run->exited || run->status != 0) return std::nullopt;
  return GitOutput{std::move(run->out), false};
}

std::optional<GitOutput> git(const fs::path& folder, const std::vector<std::string>& args, std::size_t limit) {
  return git_with_timeout(folder, args, limit, kGitTimeout);
}

// A subfolder of a work tree gives false, since git then names a folder above it. The folder must
// already be canonical for the comparison to hold.
bool is_repo_root(const fs::path& folder) {
  auto out = git(folder, {"rev-parse", "--show-toplevel"}, 4096);
  if (!out) return false;
  const std::string top = decoded_trim(out->bytes);
  if (top.empty()) return false;
  std::error_code ec;
  auto canon = fs::canonical(top, ec);
  return !ec && same_components(canon, folder);
}

// Returns the full id in lower case, or nothing when the expression names no object; a missing
// parent or an unborn HEAD ends here without an error text.
std::optional<std::string> rev_parse(const fs::path& folder, const std::string& expr) {
  auto out = git(folder, {"rev-parse", "-q", "--verify", expr}, 256);
  if (!out) return std::nullopt;
  std::string id = ascii_lower(decoded_trim(out->bytes));
  if (!is_commit_id(id)) return std::nullopt;
  return id;
}

std::optional<std::string> clean_path(std::string_view path) {
  if (path.empty()) return std::string();
  if (path.starts_with('/')) return std::nullopt;
  // One leading "./" and one trailing "/" are dropped, so "./src/" becomes "src", while "./" and
  // "." become empty, which means no filter.
  if (path.starts_with("./")) path.remove_prefix(2);
  if (path.empty()) return std::string();
  if (path.ends_with('/')) path.remove_suffix(1);
  if (path == ".") return std::string();
  // The length is given because the set begins with NUL, which would otherwise end the string at
  // once.
  if (path.size() > 1024 || path.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return std::nullopt;
  }
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    std::string_view c = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty part comes from a doubled slash, so "a//b" is refused just as "a/../b" is.
    if (c.empty() || c == "." || c == ".." || c == ".git") return std::nullopt;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(path);
}

json::Value reply(const std::string& request_id, const std::string& head, json::Array items, bool truncated) {
  json::ObjectBuilder c(3);
  c.add("head", head).add("items", json::Value(std::move(items)));
  // The key is present only when the output was cut.
  if (truncated) c.add("truncated", true);
  return json::ObjectBuilder(3).add("request_id", request_id).add("ok", true).add("commits", c.take()).take();
}

json::Value serve(const fs::path& folder, const fs::path& home, const FileRequest& req) {
  auto roots = local_exec::Roots::create({folder});
  if (!roots) return files::fail(req, "no_local_folder");
  // Every mode other than Allow is served as Deny.
  const auto mode = req.sensitive_paths_mode == local_exec::SensitiveMode::Allow ? local_exec::SensitiveMode::Allow
                                                                                 : local_exec::SensitiveMode::Deny;
  const auto guarded = roots->with_guard(local_exec::Sensitive::create(home, mode));
  // From here on the folder is taken in the form the roots hold, which the component comparisons
  // rely on.
  const fs::path root = guarded.roots().front();
  if (!guarded.resolve(root, ".")) return files::fail(req, "not_found");
  if (req.op == "commits") return history(guarded, root, req);
  if (req.op == "commit") return detail(guarded, root, req);
  return files::fail(req, "not_found");
}

}  // namespace commits
