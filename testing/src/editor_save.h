// Saving a file as editors do: the new content is written to a file beside it, which is then
// renamed over it, so the name changes from one whole version to the next.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace testing_support {

// In the directory `dir` (a descriptor); false when a step failed.
inline bool editor_save_at(int dir, const std::string& name, std::string_view content) {
  const std::string tmp = "." + name + ".editor-swp";
  const int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  return written && ::renameat(dir, tmp.c_str(), dir, name.c_str()) == 0;
}

inline bool editor_save(const std::filesystem::path& file, std::string_view content) {
  const int dir = ::open(file.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const bool saved = editor_save_at(dir, file.filename().string(), content);
  ::close(dir);
  return saved;
}

}  // namespace testing_support
