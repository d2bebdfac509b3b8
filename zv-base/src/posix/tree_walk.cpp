// The bounded tree walk: each folder is listed whole when it is entered, and only the deepest
// folders on the way keep their descriptors. A folder is entered by its name in the folder that
// listed it, without following a link, and must be the folder the listing saw (same device and
// inode); one whose descriptor was given up is opened again through ".." of the folder below it
// when the walk climbs back, and must be the folder that was entered. So a folder moved or
// swapped for a link meanwhile cannot lead the walk somewhere else.

#include "posix/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace posix {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

class WayLostCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "posix.tree_walk"; }
  std::string message(int) const override { return "the folder tree changed under the walk: the way back up was lost"; }
};

const WayLostCategory& way_lost_category() {
  static const WayLostCategory c;
  return c;
}

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

}  // namespace

std::error_code way_lost() { return {1, way_lost_category()}; }

// By the category's address: no call is made on whatever category `ec` carries.
bool is_way_lost(const std::error_code& ec) { return &ec.category() == &way_lost_category() && ec.value() == 1; }

struct TreeWalk::Frame {
  UniqueFd fd;
  dev_t dev = 0;
  ino_t ino = 0;
  Listing listing;
  // Beside each entry of the listing: the device and inode of a folder as listed, 0 for the rest.
  std::vector<std::pair<dev_t, ino_t>> ids;
  std::size_t pos = 0;
  std::size_t rel_len = 0;  // the length of this folder's own path below the root
  bool listed = false;
};

TreeWalk::TreeWalk(UniqueFd root, Order order) : order_(order) {
  Frame f;
  struct ::stat st {};
  if (root.ok() && ::fstat(root.get(), &st) == 0) {
    f.dev = st.st_dev;
    f.ino = st.st_ino;
  }
  f.fd = std::move(root);
  held_ = f.fd.ok() ? 1 : 0;
  frames_.push_back(std::move(f));
}

TreeWalk::~TreeWalk() = default;
TreeWalk::TreeWalk(TreeWalk&&) noexcept = default;
TreeWalk& TreeWalk::operator=(TreeWalk&&) noexcept = default;

std::size_t TreeWalk::held() const { return held_; }

void TreeWalk::prune() { descend_ = false; }

const TreeWalk::Listing& TreeWalk::listing() const { return frames_.back().listing; }

void TreeWalk::skip_folder() {
  frames_.back().pos = frames_.back().listing.size();
  descend_ = false;
}

int TreeWalk::fd_of_top() { return frames_.back().fd.get(); }

std::error_code TreeWalk::list(Frame& f) {
  f.listed = true;
  // Close-on-exec like every descriptor of ours: a program started elsewhere meanwhile must
  // not find the folder open.
  const int copy = ::fcntl(f.fd.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return last_error();
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    const auto ec = last_error();
    ::close(copy);
    return ec;
  }
  std::error_code ec;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) ec = last_error();
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    Kind kind = Kind::Other;
    unsigned char type = e->d_type;
    struct ::stat st {};
    bool stated = false;
    if (type == DT_UNKNOWN) {
      if (::fstatat(f.fd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone since listed
      stated = true;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    if (type == DT_DIR) kind = Kind::Dir;
    else if (type == DT_REG) kind = Kind::File;
    else if (type == DT_LNK) kind = Kind::Link;
    // What a folder is as listed, for its entry to be checked against: 0 (never a folder's) once
    // it is gone or no folder, so that its entry is refused as that of a folder no longer there.
    std::pair<dev_t, ino_t> id{0, 0};
    if (kind == Kind::Dir && (stated || ::fstatat(f.fd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) &&
        S_ISDIR(st.st_mode)) {
      id = {st.st_dev, st.st_ino};
    }
    f.listing.emplace_back(std::string(name), kind);
    f.ids.push_back(id);
  }
  ::closedir(d);
  if (order_ == Order::Name) {
    std::vector<std::size_t> order(f.listing.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&l = f.listing](std::size_t a, std::size_t b) { return l[a].first < l[b].first; });
    Listing listing;
    std::vector<std::pair<dev_t, ino_t>> ids;
    listing.reserve(order.size());
    ids.reserve(order.size());
    for (std::size_t i : order) {
      listing.push_back(std::move(f.listing[i]));
      ids.push_back(f.ids[i]);
    }
    f.listing = std::move(listing);
    f.ids = std::move(ids);
  }
  return ec;
}

std::error_code TreeWalk::enter(std::string_view name, std::pair<dev_t, ino_t> listed) {
  const std::string n(name);
  Frame f;
  f.fd = UniqueFd(::openat(fd_of_top(), n.c_str(), kDirFlags));
  if (!f.fd.ok()) return last_error();
  struct ::stat st {};
  if (::fstat(f.fd.get(), &st) != 0) return last_error();
  // Another folder put in its place since the listing: the listed one is gone, as on the way up.
  if (st.st_dev != listed.first || st.st_ino != listed.second) {
    return std::make_error_code(std::errc::no_such_file_or_directory);
  }
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.rel_len = rel_.size();
  if (auto ec = list(f)) return ec;
  frames_.push_back(std::move(f));
  ++held_;
  // Only the deepest folders keep their descriptors (the root always does).
  if (frames_.size() > kHeld + 1) {
    UniqueFd& shallowest = frames_[frames_.size() - 1 - kHeld].fd;
    if (shallowest.ok()) {
      shallowest = UniqueFd();
      --held_;
    }
  }
  return {};
}

std::error_code TreeWalk::leave() {
  Frame gone = std::move(frames_.back());
  frames_.pop_back();
  --held_;
  Frame& parent = frames_.back();
  if (parent.fd.ok()) return {};
  UniqueFd up(::openat(gone.fd.get(), "..", kDirFlags));
  struct ::stat st {};
  if (!up.ok() || ::fstat(up.get(), &st) != 0) return last_error();
  if (st.st_dev != parent.dev || st.st_ino != parent.ino) return std::make_error_code(std::errc::no_such_file_or_directory);
  parent.fd = std::move(up);
  ++held_;
  return {};
}

std::expected<std::optional<TreeWalk::Entry>, std::error_code> TreeWalk::next() {
  if (frames_.empty()) return std::nullopt;
  if (descend_) {
    descend_ = false;
    const Frame& top = frames_.back();
    const std::string name = top.listing[top.pos - 1].first;
    if (auto ec = enter(name, top.ids[top.pos - 1])) return std::unexpected(ec);
  }
  for (;;) {
    Frame& top = frames_.back();
    if (!top.listed) {
      if (!top.fd.ok()) {
        frames_.clear();
        held_ = 0;
        return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
      }
      if (auto ec = list(top)) return std::unexpected(ec);
    }
    if (top.pos == top.listing.size()) {
      if (frames_.size() == 1) {
        frames_.clear();
        held_ = 0;
        return std::nullopt;
      }
      if (leave()) {
        // The way back up is lost: nothing further can be listed with certainty.
        frames_.clear();
        held_ = 0;
        return std::unexpected(way_lost());
      }
      continue;
    }
    const auto& [name, kind] = top.listing[top.pos++];
    rel_.resize(top.rel_len);
    if (!rel_.empty()) rel_.push_back('/');
    rel_ += name;
    descend_ = kind == Kind::Dir;
    return Entry{name, rel_, kind, frames_.size() - 1, top.fd.get(), top.pos == 1};
  }
}

}  // namespace posix
