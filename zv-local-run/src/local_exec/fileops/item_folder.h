// An inventory item's folder opened for what a session reads of it (an archive, a skill
// index): judged by the descriptor that was opened, not by the path the inventory holds, so a
// folder swapped for a link between the report and the read leads nowhere it should not.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "local_exec/exec/archive_resolver.h"
#include "local_exec/exec/op_error.h"
#include "local_exec/fileops/sensitive_links.h"
#include "local_exec/policy/sensitive.h"
#include "posix/regular_file.h"
#include "posix/unique_fd.h"

namespace exec {

class ItemFolder {
 public:
  // Follows links to the folder as the inventory found it, then: "not_found" "来源目录不在" or
  // "来源不是目录"; "path_denied" when a project item's folder lies outside its project, or
  // when the folder lies in a sensitive location other than the one that holds the item as
  // found (a user's skill under ~/.claude may be read, a skill that leads into ~/.ssh not).
  static std::expected<ItemFolder, local_exec::OpError> open(const local_exec::ArchiveSource& source,
                                                            std::optional<local_exec::Sensitive> guard);

  int fd() const { return fd_.get(); }
  // Where the opened folder lies: every link resolved.
  const std::filesystem::path& real() const { return real_; }

  // A regular file below the folder, `name` in the open folder `dir` (no link followed), or
  // `path` with its links followed, where the opened file must lie in a project item's
  // project and outside every sensitive location but the item's own. A file that is another
  // name of a sensitive file outside the item's own location is "path_denied" too; one that
  // is no regular file is "internal" with the system's text.
  std::expected<posix::RegularFile, local_exec::OpError> open_file(int dir, const std::string& name,
                                                                 const std::filesystem::path& shown);
  std::expected<posix::RegularFile, local_exec::OpError> open_path(const std::filesystem::path& path);

 private:
  ItemFolder(posix::UniqueFd fd, std::filesystem::path real, std::optional<std::filesystem::path> within,
             std::optional<local_exec::Sensitive> guard, std::optional<std::string> own);
  // Where an opened descriptor lies may be read for the session.
  std::expected<void, local_exec::OpError> placed(int fd, const std::filesystem::path& shown) const;
  std::expected<posix::RegularFile, local_exec::OpError> judged(posix::RegularFile file,
                                                              const std::filesystem::path& shown);

  posix::UniqueFd fd_;
  std::filesystem::path real_;
  std::optional<std::filesystem::path> within_;
  std::optional<local_exec::Sensitive> guard_;
  SensitiveLinks links_;
  std::optional<std::string> own_;  // the sensitive location that holds the item as found
};

}  // namespace exec
