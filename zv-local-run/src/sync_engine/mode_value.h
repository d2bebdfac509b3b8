// Reading the permission bits a peer sends (an integer, or octal text that may begin "0o"), and
// the bits a received file is given here.
#pragma once

#include <cstdint>
#include <optional>

#include "json/value.h"

namespace sync_engine {

// The low nine bits; nothing for other JSON kinds, bad text, or when all nine bits are zero.
std::optional<std::uint32_t> mode_value(const json::Value& value);

// The process's file-creation mask, read once from /proc/self/status: setting the mask to
// learn it would race with every thread creating files meanwhile. 022 where it cannot be read.
std::uint32_t process_umask();
// The bits a received file lands with: the low nine of `mode` less the umask, as a create with
// that mode gives, so that a peer's 0o777 or 0o666 lets no other account rewrite the file. The
// owner's own bits are kept (an executable stays executable for its owner).
std::uint32_t landed_mode(std::uint32_t mode);

// Whether two modes differ as git counts modes: by whether the file may be run.
inline bool modes_differ(std::uint32_t a, std::uint32_t b) { return ((a & 0111) != 0) != ((b & 0111) != 0); }

}  // namespace sync_engine
