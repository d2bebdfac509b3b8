// Using a path that the roots resolved without trusting it a second time: its directories are
// opened from the root that holds it without following a link, so a link made since the
// resolution (a session's own background job may flip one) is refused instead of followed,
// and what was opened is checked again.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "local_exec/exec/op_error.h"
#include "local_exec/fileops/sensitive_links.h"
#include "local_exec/policy/roots.h"
#include "posix/unique_fd.h"

namespace exec {

// The parent directory of a resolved path, held open, and the path's own name in it.
struct HeldParent {
  posix::UniqueFd dir;
  std::filesystem::path parent;  // as resolved
  std::string name;
};

// Whether `p` is one of the roots itself.
bool is_root(const local_exec::Roots& roots, const std::filesystem::path& p);

// `path` is a result of `Roots::resolve`. With `create`, missing directories on the way are
// made (mode 0777 before the umask). A link on the way, or a held directory that is no longer
// where it was resolved and now lies outside the roots or in a sensitive location, is
// "path_denied"; a missing one, `noun` for io_err.
std::expected<HeldParent, local_exec::OpError> hold_parent(const local_exec::Roots& roots,
                                                           const std::filesystem::path& path, bool create,
                                                           std::string_view noun);

struct OpenedFile {
  posix::UniqueFd fd;
  struct ::stat st{};
  std::uint64_t cap = UINT64_MAX;  // what a read of it may take
};

// The whole file, within its cap: a file that grew past it since the open is "too_large".
std::expected<std::string, local_exec::OpError> read_opened(const OpenedFile& f);

// The regular file at a resolved path, opened for reading without following a link, at most
// `cap` bytes, and not another name of a sensitive file.
std::expected<OpenedFile, local_exec::OpError> open_regular(const local_exec::Roots& roots, SensitiveLinks& links,
                                                            const std::filesystem::path& path, std::uint64_t cap);

// Entries indexed below one root for the names of hard-linked files; a root that holds more is
// not searched whole, and a file with several names in it is not written.
inline constexpr std::size_t kNamesBudget = 200'000;

// Whether every name of the file of `st` (a regular file) lies inside the roots: at once with
// "/" among them; else when as many of the names the roots' index of file identities last saw
// for it are its names still, each reached from its root without a link, as its link count;
// else only when that index (kept between operations, each folder listed again only when its
// change time moved), brought up to date, holds as many names as the link count, so names
// left unseen count as outside.
bool names_inside(const local_exec::Roots& roots, const struct ::stat& st);

// Replaces the content of the file at a resolved path (creating it and its folders): through a
// flushed temporary renamed over the name, so a failed write leaves the old content; a file of
// several names in place, and only when all of them lie inside the roots and none is a
// sensitive file. Gives the path written.
std::expected<std::filesystem::path, local_exec::OpError> write_resolved(const local_exec::Roots& roots,
                                                                         SensitiveLinks& links,
                                                                         const std::filesystem::path& path,
                                                                         std::string_view content);

}  // namespace exec
