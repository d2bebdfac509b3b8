// The helper's own folder: where everything it copies, reads back, runs a program in or
// removes lies, instead of the shared temporary folder that a session's commands may write.
// Made once (mode 0700) in the system's temporary folder, hidden from every sandbox, and
// removed when the helper exits.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "posix/unique_fd.h"

namespace private_dir {

// "zv-helper-{pid}-XXXXXX" in the temporary folder, made at the first call, which also removes
// those of runs that are gone without removing theirs; nothing when it cannot be made.
std::optional<std::filesystem::path> root();

// A folder of that name in the root (mode 0700), made at the first call.
std::optional<std::filesystem::path> folder(std::string_view name);

// A file without a name in the root, open for reading and writing: nothing can be put in its
// place, and it is gone with its last descriptor.
std::expected<posix::UniqueFd, std::error_code> unnamed_file();

// A file the helper made new in the root and holds open: what a command writes through its
// name is read back through the descriptor, whatever the name leads to by then. The name is
// removed with it.
class HeldFile {
 public:
  // `name` is new in the root: made exclusively, an existing one is an error.
  static std::expected<HeldFile, std::error_code> create(std::string_view name);
  HeldFile(HeldFile&&) noexcept = default;
  HeldFile& operator=(HeldFile&&) noexcept;
  ~HeldFile();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // Its bytes from the start, when they are at most `limit`; an error otherwise.
  std::expected<std::string, std::error_code> read(std::size_t limit) const;

 private:
  HeldFile(std::filesystem::path path, posix::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  posix::UniqueFd fd_;
};

// Removes the root and all it holds; the exit's last step (a later root() makes a new one).
void remove();

}  // namespace private_dir
