// The sensitive-location guard of one session (narrowed per operation): the resolved table
// entries, how they are treated (deny, confirm, allow), and the answers given in one operation.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local_exec/exec_policy.h"
#include "local_exec/policy/confirm_ask.h"

namespace local_exec {

struct SensitiveEntry {
  std::filesystem::path path;
  std::string_view name;  // the row's location text
};

struct SensitiveHit {
  std::filesystem::path path;
  std::string name;
};

class Sensitive {
 public:
  // Resolves every row under `home`: where it lands with links followed (also through the nearest
  // folder that exists when it does not), then the joined path.
  static Sensitive create(const std::filesystem::path& home, SensitiveMode mode, DesktopConfirm desktop = {});

  // A copy for one operation: its kind recorded, a fresh decision cache.
  Sensitive with_op(SensitiveOp op) const;
  // A copy carrying a request's context; shares the decision cache.
  Sensitive with_confirm_ctx(ConfirmCtx ctx) const;

  SensitiveMode mode() const { return mode_; }
  SensitiveOp op() const { return op_; }
  const std::vector<SensitiveEntry>& entries() const { return *entries_; }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& home_canon() const { return home_canon_; }
  const std::optional<ConfirmCtx>& confirm_ctx() const { return ctx_; }

  // In mode "confirm" with a desktop route or a context whose channel carries questions.
  bool may_wait_confirm() const;
  // Asks once per path within the operation; the answer (also a refusal) is cached.
  bool confirm(const std::filesystem::path& path, std::string_view table_name, SensitiveOp op) const;
  // Every sensitive location a command line reaches, one per table row, in table order.
  std::vector<SensitiveHit> command_hits(std::string_view command,
                                         const std::optional<std::filesystem::path>& cwd) const;
  // The paths a read-only sandbox hides, and the login-shell start-up files it must still let
  // the shell read; entries named in `leave_out` are in neither.
  std::pair<std::vector<std::filesystem::path>, std::vector<std::filesystem::path>> kernel_deny_paths(
      const std::vector<std::string>& leave_out) const;

 private:
  struct Decisions {
    std::mutex m;
    std::vector<std::pair<std::filesystem::path, bool>> list;
  };

  std::shared_ptr<const std::vector<SensitiveEntry>> entries_;
  std::filesystem::path home_canon_;
  std::filesystem::path home_;
  std::optional<ConfirmCtx> ctx_;
  std::shared_ptr<Decisions> decisions_ = std::make_shared<Decisions>();
  DesktopConfirm desktop_;
  SensitiveMode mode_ = SensitiveMode::Confirm;
  SensitiveOp op_ = SensitiveOp::Read;
};

}  // namespace local_exec

namespace policy {

// The table name of the first entry that holds `path`, comparing lower-cased components.
std::optional<std::string_view> match_sensitive(const std::vector<local_exec::SensitiveEntry>& entries,
                                                const std::filesystem::path& path);

// Some occurrence of `needle` has no word character (letter, digit, "-", "_", ".") on either side.
bool contains_word(std::string_view text, std::string_view needle);

// The text without any double quote, single quote or backslash.
std::string strip_quotes(std::string_view text);

// A command text or word as the checks read it: without quotes and backslashes, lower-cased,
// "//" and "/./" folded to "/".
std::string normalise_words(std::string_view text);

}  // namespace policy

namespace confirm_reason {

// "Agent 需要读取{}。" and its write and exec forms with the location's label.
std::string describe(std::string_view table_name, local_exec::SensitiveOp op);

}  // namespace confirm_reason
