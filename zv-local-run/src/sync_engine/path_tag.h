// Digests the engine writes: SHA-256 in hex, and the short tag that names a file in logs
// instead of its path.
#pragma once

#include <string>
#include <string_view>

namespace sync_engine {

std::string sha256_hex(std::string_view bytes);
std::string hex(std::string_view bytes);
// The first 12 hex digits of the path's SHA-256.
std::string path_tag(std::string_view path);

}  // namespace sync_engine
