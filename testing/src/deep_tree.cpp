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
  const int top = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0) {
    ::unlink(root.c_str());
    return;
  }
  std::size_t fresh = 0;
  for (bool again = true; again;) {
    again = false;
    std::vector<std::string> dirs;
    DIR* d = ::fdopendir(::dup(top));
    if (d == nullptr) break;
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      struct ::stat st {};
      if (::fstatat(top, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) dirs.push_back(n);
      else ::unlinkat(top, n.c_str(), 0);
    }
    ::closedir(d);
    for (const std::string& n : dirs) {
      if (::unlinkat(top, n.c_str(), AT_REMOVEDIR) == 0) continue;
      again = true;
      // What the folder holds moves up to the top, so the folder empties.
      const int sub = ::openat(top, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      DIR* s = ::fdopendir(sub);
      if (s == nullptr) {
        ::close(sub);
        continue;
      }
      while (dirent* e = ::readdir(s)) {
        const std::string c = e->d_name;
        if (c == "." || c == "..") continue;
        const std::string moved = ".rm-" + std::to_string(fresh++);
        ::renameat(::dirfd(s), c.c_str(), top, moved.c_str());
      }
      ::closedir(s);
    }
  }
  ::close(top);
  ::rmdir(root.c_str());
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

}  // namespace testing_support
