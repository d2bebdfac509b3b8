// Writing into a synced folder through directory handles: each directory on the way is opened
// below the previous one without following links, so a link made between the check and the
// write cannot carry the write out of the folder.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "posix/dir_descent.h"
#include "posix/unique_fd.h"

namespace sync_engine {

// Why a path may not be written in the folder.
enum class TargetError : std::uint8_t {
  InvalidPath = 0,
  SymbolicLink = 1,
  NotADirectory = 2,
  OutsideFolder = 3,  // also repository metadata, an unusable root and names that are not UTF-8
  // This computer failed (descriptors, memory, storage): not the path's fault. Numbered apart
  // from the refusal kinds 4 and 5 that skipped paths record.
  Io = 16,
};

// Whether an errno tells of this computer's resources or storage rather than of the path.
bool is_local_failure(int err);

using posix::UniqueFd;

// A directory handle shared by a target and the temporaries made in it: one descriptor
// however many hold it, and none that a failed dup could leave invalid.
using SharedDir = std::shared_ptr<const UniqueFd>;

// A fresh ".zv-sync-tmp-" name: the prefix and 32 lower-case hex digits.
std::string temp_name();

// A ".zv-sync-tmp-" file beside its destination; removed again unless committed.
class TempFile {
 public:
  TempFile(SharedDir dir, UniqueFd file, std::string name) : dir_(std::move(dir)), file_(std::move(file)), name_(std::move(name)) {}
  ~TempFile();
  TempFile(TempFile&&) noexcept = default;
  TempFile& operator=(TempFile&&) noexcept = delete;

  int fd() const { return file_.get(); }
  int dir_fd() const { return dir_->get(); }
  const std::string& name() const { return name_; }
  std::expected<void, std::error_code> write_all(std::string_view bytes);
  // The name no longer holds what this wrote (it was renamed or exchanged away): nothing to remove.
  void committed() { committed_ = true; }

 private:
  SharedDir dir_;
  UniqueFd file_;
  std::string name_;
  bool committed_ = false;
};

// The held-open directory in which a target lies, and the target's own name.
class TargetDir {
 public:
  // Checks the project path as `safe_target` does, creates missing parents one level at a
  // time and holds the last one open. A target that is a link is refused. A refusal of kind Io
  // leaves its error in `io` when given.
  static std::expected<TargetDir, TargetError> open(const std::filesystem::path& root, std::string_view path,
                                                    std::error_code* io = nullptr);
  // The directory held by a CheckedTarget whose parents all existed: check_target makes the
  // checks of open() but for making folders, so the handle is taken as it is.
  static TargetDir adopt(UniqueFd dir, std::string name) {
    return TargetDir(std::make_shared<const UniqueFd>(std::move(dir)), std::move(name));
  }

  int fd() const { return dir_->get(); }
  const std::string& name() const { return name_; }
  const SharedDir& shared() const { return dir_; }

  // A new, empty temporary created exclusively in this directory.
  std::expected<TempFile, std::error_code> create_temp() const;
  // Renames the temporary to `name` in this directory; with `noreplace` an existing entry of
  // that name is left alone and the result is file_exists.
  std::expected<void, std::error_code> commit_as(TempFile& temp, const std::string& name, bool noreplace) const;

 private:
  TargetDir(SharedDir dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}
  SharedDir dir_;
  std::string name_;
};

// Where a received version is written before it lands: its folder (opened, and made, below the
// root unless already held) and a fresh temporary in it. Both touch the disk: made on the
// blocking pool.
struct Receiving {
  std::expected<TargetDir, TargetError> dir = std::unexpected(TargetError::Io);
  std::error_code io;  // the failure behind a refusal of kind Io
  // Tried once the folder is open.
  std::expected<TempFile, std::error_code> temp = std::unexpected(std::error_code());
};
Receiving open_receiving(const std::filesystem::path& root, std::string_view path, std::optional<TargetDir> held);

namespace target_detail {

// The outcome of walking directories below the root: the deepest directory opened and
// whether every requested one existed (or was made).
using Descent = posix::Descent;

// Opens `root` (links followed: the folder itself is trusted).
UniqueFd open_root(const std::filesystem::path& root);
// Walks `rel` ("/"-separated, no empty, "." or ".." segments) one directory at a time below
// `root`; with `create`, missing directories are made with mode 0777 before the umask.
std::expected<Descent, TargetError> descend(const UniqueFd& root, std::string_view rel, bool create);
// The status of `name` in `dir` without following a link; false when it cannot be read.
bool lstat_at(int dir, const std::string& name, struct ::stat& st);
// Whether `path` lies in a folder that git opens as a repository, or would make one of the
// folder it enters: at every level, the entries there now plus the one the path adds.
bool inside_repository(const UniqueFd& root, std::string_view path);

}  // namespace target_detail

}  // namespace sync_engine
