// What this computer holds at a project path right now: nothing, a directory, or a file's
// digest, for comparisons with the runner's view.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "sync_engine/hash_file.h"
#include "sync_engine/safe_target.h"
#include "sync_engine/target_dir.h"

namespace sync_engine {

// Nothing when absent; "dir" for a directory; the SHA-256 of a regular file. A link, a
// special file or a file that cannot be read is refused as not a directory; a failure of this
// computer (no descriptor left, a disk error) is refused as Io, its error left in `io` when given.
// With `checked`, what the checks of the path found is handed back when they passed.
// With `stamp`, the stamp of the file read is handed back when it has one.
std::expected<std::optional<std::string>, TargetError> local_sha(const std::filesystem::path& root,
                                                                 std::string_view path, std::error_code* io = nullptr,
                                                                 std::optional<CheckedTarget>* checked = nullptr,
                                                                 std::optional<FileStamp>* stamp = nullptr);
// The same for a path check_target has just passed, read through the directory it holds. With
// `known`, a file whose opened descriptor shows the known stamp is taken to hold the known
// digest without being read again.
std::expected<std::optional<std::string>, TargetError> local_sha_of(const CheckedTarget& target,
                                                                    std::error_code* io = nullptr,
                                                                    const KnownDigest* known = nullptr,
                                                                    std::optional<FileStamp>* stamp = nullptr);

// Everything a look at a path finds.
struct LocalLook {
  std::expected<std::optional<std::string>, TargetError> state = std::optional<std::string>();
  std::error_code io;
  std::optional<CheckedTarget> checked;  // when the checks passed
  std::optional<FileStamp> stamp;
};

// local_sha and local_sha_of for a task of the event loop: the path is checked and the file
// read on the blocking pool while the task waits. look_again reads a file of a few blocks
// inline and a larger one there.
boost::asio::awaitable<LocalLook> look_local(std::filesystem::path root, std::string path,
                                             std::optional<KnownDigest> known = std::nullopt);
boost::asio::awaitable<LocalLook> look_again(CheckedTarget target, std::optional<KnownDigest> known);

// Whether a regular file stands where one of the path's parent directories should be (read
// without following links): a file against a directory, not a path leading out of the folder.
bool file_on_the_way(const std::filesystem::path& root, std::string_view path);

}  // namespace sync_engine
