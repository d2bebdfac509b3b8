// The regular files below some paths by their identity (device and inode), kept between
// operations: a folder is listed again only when its change time moved, so bringing a tree up
// to date costs one status call per folder instead of a listing of every entry in it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

namespace exec {

using FileId = std::pair<dev_t, ino_t>;

class FileIdIndex {
 public:
  // At most `budget` entries are indexed below one path (breadth first, so shallow files come
  // first), and at most `max_trees` paths are kept: the one refreshed longest ago goes first.
  FileIdIndex(std::size_t budget, std::size_t max_trees);
  ~FileIdIndex();
  FileIdIndex(const FileIdIndex&) = delete;
  FileIdIndex& operator=(const FileIdIndex&) = delete;

  // Brings the tree at `path` (a folder, or a regular file on its own) up to date with the file
  // system. False when the tree does not hold every file there: the budget ran out.
  bool refresh(const std::filesystem::path& path);

  struct Name {
    std::filesystem::path tree;  // as given to `refresh`
    std::filesystem::path path;
  };
  // The names of the file `id` in the trees, in no particular order.
  std::vector<Name> names(FileId id) const;

  // A folder whose change time lies this close to the moment it was listed is listed again at
  // the next refresh: a change in the same tick of the file system's clock leaves the time as it
  // was. Tests shorten it to see changes found by the time alone. Two seconds by default.
  static void set_racy_window(std::chrono::nanoseconds window);
  // Folders listed so far by every index, for tests of when one is listed again.
  static std::uint64_t listings();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace exec
