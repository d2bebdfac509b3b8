// Digest helpers of the engine, over the shared SHA-256 and hex writers.

#include "sync_engine/path_tag.h"

#include "digest/sha256.h"
#include "encoding/hex_lower.h"

namespace sync_engine {

std::string sha256_hex(std::string_view bytes) { return zv_sync::sha256_hex(bytes); }

std::string hex(std::string_view bytes) { return hex_lower(bytes); }

std::string path_tag(std::string_view path) { return sha256_hex(path).substr(0, 12); }

}  // namespace sync_engine
