// Opening an item's folder and its files for a session, with the project and sensitive checks
// made on what was opened.

#include "local_exec/fileops/item_folder.h"

#include <fcntl.h>

#include <cerrno>

#include "local_exec/fileops/op_args.h"
#include "local_exec/policy/path_parts.h"

namespace fs = std::filesystem;
using local_exec::OpError;

namespace exec {

namespace {

// The message shows `shown` as the caller gave it: open_path() passes the path that was asked for,
// so a refusal there does not reveal where a link led.
std::unexpected<OpError> denied(const fs::path& shown) {
  return op_fail("path_denied", "敏感位置，按本机策略拒绝访问：" + policy::display(shown));
}

std::unexpected<OpError> outside() { return op_fail("path_denied", "路径不在授权目录内"); }

std::unexpected<OpError> unreadable(const std::error_code& ec) { return op_fail("internal", ec.message()); }

// No guard and a guard in mode Allow count the same, which lets open() drop the guard and later
// checks ask only whether one is there.
bool checks(const std::optional<local_exec::Sensitive>& guard) {
  return guard && guard->mode() != local_exec::SensitiveMode::Allow;
}

}  // namespace

// guard_ copies the parameter before links_ moves from it. Members are initialised in the order
// the class declares them, so guard_ must stay declared ahead of links_.
ItemFolder::ItemFolder(posix::UniqueFd fd, fs::path real, std::optional<fs::path> within,
                       std::optional<local_exec::Sensitive> guard, std::optional<std::string> own)
    : fd_(std::move(fd)),
      real_(std::move(real)),
      within_(std::move(within)),
      guard_(guard),
      links_(std::move(guard)),
      own_(std::move(own)) {}

// Asks where the descriptor itself lies, first against the project, then against the sensitive
// entries. Each test is skipped when its member is empty. An empty own_ equals no match, so then
// every sensitive location is refused.
std::expected<void, OpError> ItemFolder::placed(int fd, const fs::path& shown) const {
  if (within_ && !posix::lies_within(fd, *within_)) return outside();
  if (!guard_) return {};
  auto real = posix::fd_path(fd);
  // A descriptor whose path cannot be found is refused, not let through.
  if (!real) return outside();
  // In mode "confirm" too: nobody is asked on behalf of an archive or an index.
  if (auto at = policy::match_sensitive(guard_->entries(), *real); at && *at != own_) return denied(shown);
  return {};
}

std::expected<ItemFolder, OpError> ItemFolder::open(const local_exec::ArchiveSource& source,
                                                    std::optional<local_exec::Sensitive> guard) {
  // Links are followed here since placed() judges the result below. O_DIRECTORY makes open fail
  // with ENOTDIR on anything but a folder.
  posix::UniqueFd fd(::open(source.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) {
    if (errno == ENOTDIR) return op_fail("not_found", "来源不是目录");
    return op_fail("not_found", "来源目录不在");
  }
  auto real = posix::fd_path(fd.get());
  if (!real) return op_fail("not_found", "来源目录不在");
  std::optional<std::string> own;
  // Has to come before the match and the constructor, so that own_, guard_ and links_ all see the
  // same decision.
  if (!checks(guard)) guard.reset();
  if (guard) {
    // Matches the path as the inventory holds it, links unresolved, while placed() matches the
    // resolved one. An ordinary folder that is a link into a sensitive location therefore gets no
    // own_ and is denied.
    if (auto at = policy::match_sensitive(guard->entries(), source.dir.lexically_normal())) own = std::string(*at);
  }
  ItemFolder folder(std::move(fd), std::move(*real), source.within, std::move(guard), std::move(own));
  if (auto ok = folder.placed(folder.fd(), folder.real()); !ok) return std::unexpected(ok.error());
  return folder;
}

// Uses the stat data of the opened file to find a sensitive file it is another name of; a hit in
// the item's own location passes.
std::expected<posix::RegularFile, OpError> ItemFolder::judged(posix::RegularFile file, const fs::path& shown) {
  if (auto hit = links_.hit(file.st); hit && hit->name != own_) return denied(shown);
  return file;
}

// Does not call placed(): the caller must pass a `dir` it reached below this folder, as nothing
// here checks where `dir` lies.
std::expected<posix::RegularFile, OpError> ItemFolder::open_file(int dir, const std::string& name,
                                                                const fs::path& shown) {
  auto file = posix::open_regular_at(dir, name.c_str());
  if (!file) return unreadable(file.error());
  return judged(std::move(*file), shown);
}

// Opens first and judges the descriptor afterwards, so changing the path in between cannot change
// which file was judged.
std::expected<posix::RegularFile, OpError> ItemFolder::open_path(const fs::path& path) {
  auto file = posix::open_regular(path, posix::FinalLink::Follow);
  if (!file) return unreadable(file.error());
  if (auto ok = placed(file->fd.get(), path); !ok) return std::unexpected(ok.error());
  return judged(std::move(*file), path);
}

}  // namespace exec
