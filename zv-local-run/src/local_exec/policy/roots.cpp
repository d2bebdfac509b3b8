// Resolving request paths inside the allowed roots, and applying a policy to a session.

#include "local_exec/policy/roots.h"

#include <sys/stat.h>

#include "local_exec/folders/extra_dirs.h"
#include "local_exec/policy/path_parts.h"

namespace fs = std::filesystem;

namespace local_exec {

namespace {

// Turns a list of folders into canonical roots and decides whether a requested path may be used.
// Resolving runs in a fixed order: links are followed first, the result is tested against the
// roots, and only then does the sensitive-location guard have its say. A Roots value is adapted by
// copying, so a variant for one operation or request leaves the session's own value as it was.
// Applying a policy picks folders by scope, drops the unusable ones, builds the roots with a guard
// and hands them to the holder.
std::string outside(std::string_view path) { return "路径不在授权目录内：" + std::string(path); }

fs::path from_parts(const std::vector<std::string>& parts) {
  fs::path p;
  for (const auto& c : parts) p /= c;
  return p;
}

// Uses lstat so that a dangling link counts as existing: resolve then fails in fs::canonical and
// refuses it, instead of appending the link's name as a plain missing part.
bool exists_no_follow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

std::expected<Roots, RootsError> Roots::create(const std::vector<fs::path>& folders) {
  Roots r;
  for (const auto& f : folders) {
    std::error_code ec;
    // One folder that cannot be resolved fails the whole call, which is why apply_to_executor_with
    // filters its list first.
    fs::path canon = fs::canonical(f, ec);
    if (ec) return std::unexpected(RootsError{ec, ec.message()});
    if (!fs::is_directory(canon, ec)) {
      return std::unexpected(RootsError{std::make_error_code(std::errc::not_a_directory), "root is not a directory"});
    }
    bool dup = false;
    for (const auto& have : r.roots_) dup = dup || policy::same_path(have, canon);
    if (!dup) r.roots_.push_back(std::move(canon));
  }
  if (r.roots_.empty()) return std::unexpected(RootsError{std::make_error_code(std::errc::invalid_argument), "no roots"});
  return r;
}

Roots Roots::with_guard(Sensitive guard) const {
  Roots r = *this;
  r.guard_ = std::move(guard);
  return r;
}

// Expects a path whose links are already followed, as nothing is resolved here.
bool Roots::contains(const fs::path& p) const {
  for (const auto& root : roots_) {
    if (policy::path_starts_with(p, root)) return true;
  }
  return false;
}

std::expected<fs::path, std::string> Roots::resolve(const fs::path& base, std::string_view path) const {
  // lstat takes a C string and would stop at the NUL, so a shorter path than the requested one
  // would be checked.
  if (path.find('\0') != std::string_view::npos) return std::unexpected(outside(path));
  std::string_view text = path.empty() ? std::string_view(".") : path;
  fs::path given{std::string(text)};
  std::vector<std::string> parts = policy::components(given.is_absolute() ? given : base / given);
  bool has_dotdot = false;
  for (const auto& c : parts) has_dotdot = has_dotdot || c == "..";

  std::vector<std::string> missing;
  // Strips missing parts from the end until something exists. With base /w and path "new/a.txt"
  // where only /w exists, missing becomes {new, a.txt} and the result is the canonical /w plus
  // new/a.txt.
  while (!exists_no_follow(from_parts(parts))) {
    if (parts.empty() || parts.back() == "/" || parts.back() == ".." || parts.size() == 1) {
      return std::unexpected(outside(path));
    }
    missing.insert(missing.begin(), parts.back());
    parts.pop_back();
  }
  // A ".." is accepted only when the entire path exists and canonical can settle it:
  // "sub/../old.txt" can pass, while "sub/../new.txt" is refused if new.txt is missing.
  if (!missing.empty() && has_dotdot) return std::unexpected(outside(path));
  std::error_code ec;
  fs::path result = fs::canonical(from_parts(parts), ec);
  if (ec) return std::unexpected(outside(path));
  for (const auto& m : missing) result /= m;
  if (!contains(result)) return std::unexpected(outside(path));

  if (guard_ && guard_->mode() != SensitiveMode::Allow) {
    if (auto name = policy::match_sensitive(guard_->entries(), result)) {
      // The question is asked only in Confirm mode; Deny goes straight to the refusal below.
      if (guard_->mode() == SensitiveMode::Confirm && guard_->confirm(result, *name, guard_->op())) return result;
      return std::unexpected("敏感位置，按本机策略拒绝访问：" + policy::display(result));
    }
  }
  return result;
}

Roots Roots::for_op(SensitiveOp op) const {
  Roots r = *this;
  if (r.guard_) r.guard_ = r.guard_->with_op(op);
  return r;
}

// Folders are stored as given, without the canonicalising that create does, and roots_ does not
// mark them, so resolve treats them like any other root.
Roots Roots::with_read_only(const std::vector<fs::path>& folders) const {
  Roots r = *this;
  for (const auto& f : folders) {
    bool dup = false;
    for (const auto& have : r.roots_) dup = dup || policy::same_path(have, f);
    if (!dup) r.roots_.push_back(f);
  }
  return r;
}

Roots Roots::with_confirm_ctx(ConfirmCtx ctx) const {
  Roots r = *this;
  if (r.guard_) r.guard_ = r.guard_->with_confirm_ctx(std::move(ctx));
  return r;
}

bool Roots::skip_in_walk(const fs::path& p) const {
  return guard_ && guard_->mode() != SensitiveMode::Allow && policy::match_sensitive(guard_->entries(), p);
}

}  // namespace local_exec

namespace exec_policy {

std::vector<fs::path> root_fallback() { return {fs::path("/")}; }

std::vector<fs::path> roots(const local_exec::ExecPolicy& policy, const fs::path& home, const fs::path& project) {
  using local_exec::ExecScope;
  switch (policy.exec_scope) {
    case ExecScope::Global: {
      std::vector<fs::path> out{home};
      for (auto& r : root_fallback()) out.push_back(std::move(r));
      return out;
    }
    case ExecScope::Project:
      return {project};
    case ExecScope::Custom: {
      // An empty custom list narrows to the project folder.
      if (policy.exec_roots.empty()) return {project};
      std::vector<fs::path> out;
      for (const auto& r : policy.exec_roots) out.emplace_back(r);
      return out;
    }
  }
  return {project};
}

}  // namespace exec_policy

namespace policy {

std::vector<std::string> apply_to_executor_with(local_exec::RootsHolder& executor, const local_exec::ExecPolicy& p,
                                                const fs::path& home, const fs::path& project,
                                                const std::vector<fs::path>& extra_dirs,
                                                local_exec::DesktopConfirm desktop) {
  std::vector<fs::path> folders = extra_dirs::merge_roots(exec_policy::roots(p, home, project), extra_dirs);
  std::vector<fs::path> usable;
  for (auto& f : folders) {
    std::error_code ec;
    if (fs::is_directory(f, ec)) usable.push_back(std::move(f));
  }
  if (auto roots = local_exec::Roots::create(usable)) {
    executor.set_roots(roots->with_guard(local_exec::Sensitive::create(home, p.sensitive_paths_mode, std::move(desktop))));
  }
  // Read back from the holder, so the returned texts are right whether or not the roots were
  // replaced above.
  const local_exec::Roots in_force = executor.roots();
  std::vector<std::string> out;
  for (const auto& r : in_force.roots()) out.push_back(display(r));
  return out;
}

}  // namespace policy
