// Deep trees through mkdirat, renameat and unlinkat.

#include "deep_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace testing_support {

// Builds, removes and measures trees that are too deep for path strings, by stepping from one
// folder descriptor to the next with the *at calls. make_chain closes each parent once the child
// is open, and remove_tree walks down and back up in a loop, so neither needs a descriptor or a
// stack frame per level. write_sparse gives large files cheaply, and the open_descriptors pair
// lets a test compare counts before and after a walk.
void make_chain(const std::filesystem::path& top, std::size_t levels, std::string_view name, std::string_view leaf) {
  const std::string n(name);
  int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) throw std::runtime_error("make_chain: cannot open the top folder");
  for (std::size_t i = 0; i < levels; ++i) {
    if (::mkdirat(at, n.c_str(), 0755) != 0) throw std::runtime_error("make_chain: mkdirat failed");
    const int below = ::openat(at, n.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    if (below < 0) throw std::runtime_error("make_chain: openat failed");
    at = below;
  }
  if (!leaf.empty()) {
    const int fd = ::openat(at, std::string(leaf).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, "x", 1);
      ::close(fd);
    }
  }
  ::close(at);
}

void remove_tree(const std::filesystem::path& root) {
  // O_NOFOLLOW makes the open fail on a symbolic link, which is then unlinked itself; its target
  // stays untouched. A plain file takes the same way out.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ::unlink(root.c_str());
    return;
  }
  // Down to a folder without folders, emptying each on the way; then up through "..", removing
  // the folder just left. One folder is open at a time.
  std::vector<std::string> names;
  for (;;) {
    std::string sub;
    // closedir closes the descriptor it was given, so the listing runs on a duplicate and fd stays
    // usable for the *at calls.
    DIR* d = ::fdopendir(::dup(fd));
    if (d == nullptr) break;
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      struct ::stat st {};
      if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISDIR(st.st_mode)) {
        ::unlinkat(fd, n.c_str(), 0);
      } else if (sub.empty()) {
        // Only the first subfolder is kept. Its siblings are found later, because the parent is
        // listed afresh each time the walk comes back up.
        sub = n;
      }
    }
    ::closedir(d);
    if (!sub.empty()) {
      const int below = ::openat(fd, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (below < 0) break;
      ::close(fd);
      fd = below;
      names.push_back(sub);
      continue;
    }
    // names holds the folders entered below root, deepest last. Empty means fd is root itself with
    // no subfolder left, so the final rmdir can follow.
    if (names.empty()) break;
    const int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    if (up < 0) return;
    fd = up;
    ::unlinkat(fd, names.back().c_str(), AT_REMOVEDIR);
    names.pop_back();
  }
  ::close(fd);
  ::rmdir(root.c_str());
}

void write_sparse(const std::filesystem::path& file, std::uint64_t size, std::string_view head) {
  std::filesystem::create_directories(file.parent_path());
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("write_sparse: cannot create the file");
  // ftruncate sets the final length after the head is written, so a size smaller than the head
  // would cut it.
  const bool ok = ::write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size()) &&
                  ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("write_sparse: cannot write the file");
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  // The iterator's own descriptor is in the listing and is counted too, so compare two results
  // rather than reading one as exact.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace testing_support
