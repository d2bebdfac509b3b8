// A depth-first walk of a folder tree that neither recurses on the stack nor holds a
// descriptor per level: a tree of any depth costs a bounded number of open folders. No link is
// followed; the caller opens what it needs relative to the folder that holds each entry.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "posix/unique_fd.h"

namespace posix {

class TreeWalk {
 public:
  // Folders held open at most, besides the root and one listing at a time.
  static constexpr std::size_t kHeld = 32;

  enum class Kind : std::uint8_t { Dir, File, Link, Other };

  struct Entry {
    std::string_view name;  // raw bytes
    std::string_view rel;   // raw bytes below the root, "/" between names
    Kind kind;
    std::size_t depth;  // 0 directly below the root
    int dir;            // the folder that holds it, open until the next call of next()
  };

  // `root` is an open folder; it is listed at the first next().
  explicit TreeWalk(UniqueFd root);
  ~TreeWalk();
  TreeWalk(TreeWalk&&) noexcept;
  TreeWalk& operator=(TreeWalk&&) noexcept;

  // The next entry, each folder's entries in the order the system lists them, a folder's own
  // entry before what it holds; nothing at the end. A folder that cannot be opened or listed,
  // or that is no longer the one that was entered, gives its error once and is passed over;
  // the walk can go on.
  std::expected<std::optional<Entry>, std::error_code> next();
  // The folder of the entry just returned is not entered.
  void prune();
  // Open descriptors the walk holds now (for tests of its bound).
  std::size_t held() const;

 private:
  struct Frame;
  std::error_code enter(std::string_view name);
  std::error_code leave();
  std::error_code list(Frame& f);
  int fd_of_top();

  std::vector<Frame> frames_;
  std::string rel_;
  std::size_t held_ = 0;
  bool descend_ = false;  // the last entry is a folder to enter
};

}  // namespace posix
