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
#include <utility>
#include <vector>

#include "posix/unique_fd.h"

namespace posix {

// The error that ends a walk whose way back up was lost.
std::error_code way_lost();
bool is_way_lost(const std::error_code& ec);

class TreeWalk {
 public:
  // Folders held open at most, besides the root and one listing at a time.
  static constexpr std::size_t kHeld = 32;

  enum class Kind : std::uint8_t { Dir, File, Link, Other };
  // System: each folder's entries as the system lists them; Name: sorted by their bytes.
  enum class Order : std::uint8_t { System, Name };
  using Listing = std::vector<std::pair<std::string, Kind>>;

  struct Entry {
    std::string_view name;  // raw bytes
    std::string_view rel;   // raw bytes below the root, "/" between names
    Kind kind;
    std::size_t depth;  // 0 directly below the root
    int dir;            // the folder that holds it, open until the next call of next()
    bool first;         // the first entry of its folder
  };

  // `root` is an open folder; it is listed at the first next().
  explicit TreeWalk(UniqueFd root, Order order = Order::System);
  ~TreeWalk();
  TreeWalk(TreeWalk&&) noexcept;
  TreeWalk& operator=(TreeWalk&&) noexcept;

  // The next entry, each folder's entries in the order the system lists them, a folder's own
  // entry before what it holds; nothing at the end. A folder that cannot be opened or listed,
  // that is no longer the one that was listed (a link put in its place: not a folder; another
  // folder: no such file or folder) or no longer the one that was entered,
  // gives its error once and is passed over;
  // the walk can go on. Once the way back up from a folder is lost, way_lost() ends the walk:
  // what it gave is then not the whole tree.
  std::expected<std::optional<Entry>, std::error_code> next();
  // The folder of the entry just returned is not entered.
  void prune();
  // The whole listing of the folder that holds the entry just returned, in walk order.
  const Listing& listing() const;
  // The rest of the folder that holds the entry just returned is passed over, the entry's own
  // folder included.
  void skip_folder();
  // Open descriptors the walk holds now (for tests of its bound); 0 once the walk has ended.
  std::size_t held() const;

 private:
  struct Frame;
  std::error_code enter(std::string_view name, std::pair<dev_t, ino_t> listed);
  std::error_code leave();
  std::error_code list(Frame& f);
  int fd_of_top();

  std::vector<Frame> frames_;
  std::string rel_;
  std::size_t held_ = 0;
  bool descend_ = false;  // the last entry is a folder to enter
  Order order_;
};

}  // namespace posix
