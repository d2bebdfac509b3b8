// The allowed folders of a session or of one request, with the sensitive-location guard, and
// how a policy turns into them: every path a cloud session names is resolved here.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "local_exec/exec_policy.h"
#include "local_exec/policy/sensitive.h"

namespace local_exec {

struct RootsError {
  std::error_code code;
  std::string text;
};

class Roots {
 public:
  // Canonical directories in order, duplicates dropped; "no roots" when none remain.
  static std::expected<Roots, RootsError> create(const std::vector<std::filesystem::path>& folders);

  const std::vector<std::filesystem::path>& roots() const { return roots_; }
  const std::optional<Sensitive>& guard() const { return guard_; }
  Roots with_guard(Sensitive guard) const;

  bool contains(const std::filesystem::path& p) const;
  // The canonical path (its missing tail appended), or the refusal text for the cloud user.
  std::expected<std::filesystem::path, std::string> resolve(const std::filesystem::path& base,
                                                            std::string_view path) const;
  Roots for_op(SensitiveOp op) const;
  Roots with_read_only(const std::vector<std::filesystem::path>& folders) const;
  Roots with_confirm_ctx(ConfirmCtx ctx) const;
  // A directory walk leaves this entry out (without asking).
  bool skip_in_walk(const std::filesystem::path& p) const;

 private:
  std::vector<std::filesystem::path> roots_;
  std::optional<Sensitive> guard_;
};

// What holds a session's roots (its executor): read and replaced whole.
class RootsHolder {
 public:
  virtual ~RootsHolder() = default;
  virtual Roots roots() const = 0;
  virtual void set_roots(Roots roots) = 0;
};

}  // namespace local_exec

namespace exec_policy {

// The one root that scope "global" adds after the home folder: "/".
std::vector<std::filesystem::path> root_fallback();

// The folders the policy's scope opens.
std::vector<std::filesystem::path> roots(const local_exec::ExecPolicy& policy, const std::filesystem::path& home,
                                         const std::filesystem::path& project);

}  // namespace exec_policy

namespace policy {

// Applies the policy to a session's roots and returns the roots now in force as texts; when no
// folder is usable the holder keeps what it had.
std::vector<std::string> apply_to_executor_with(local_exec::RootsHolder& executor,
                                                const local_exec::ExecPolicy& policy,
                                                const std::filesystem::path& home,
                                                const std::filesystem::path& project,
                                                const std::vector<std::filesystem::path>& extra_dirs,
                                                local_exec::DesktopConfirm desktop);

}  // namespace policy
