// Hard links into the sensitive locations: a file with several names may be one of the
// sensitive files under another name, which the path checks never see. Package stores hard-link
// whole trees, so a second name alone is no reason to refuse; sharing a sensitive file's device
// and inode is.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <utility>

#include "local_exec/exec/op_error.h"
#include "local_exec/policy/sensitive.h"

namespace exec {

// One operation's view of the regular files inside the sensitive locations. Their identities
// are kept for the helper as a whole between operations (file_id_index.h) and brought up to
// date, once per operation that meets a file with more than one link, by the change times of
// the folders they lie in.
class SensitiveLinks {
 public:
  // Entries indexed per sensitive location at most; the walk goes breadth first, so shallow
  // files come first.
  static constexpr std::size_t kWalkBudget = 1'000'000;

  explicit SensitiveLinks(std::optional<local_exec::Sensitive> guard) : guard_(std::move(guard)) {}

  // The sensitive file that the file of `st` is another name of; nothing for a file with one
  // link, or when there is no guard or it allows everything.
  std::optional<local_exec::SensitiveHit> hit(const struct ::stat& st);
  // The same as a verdict for an operation on `shown`: refused in "deny", asked in "confirm"
  // (about the sensitive file, blocking while the question waits).
  std::expected<void, local_exec::OpError> check(const struct ::stat& st, const std::filesystem::path& shown);

 private:
  std::optional<local_exec::Sensitive> guard_;
  bool refreshed_ = false;
};

}  // namespace exec
