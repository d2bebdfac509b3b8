// A file's content identity (its SHA-256) and its head, read in one streaming pass.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace sync_engine {

struct FileHash {
  std::string sha256;  // 64 lower-case hex digits
  std::string head;    // the first 8,192 bytes
};

// Reads the file in 65,536-byte blocks; any open or read error ends the hash.
std::expected<FileHash, std::error_code> hash_file(const std::filesystem::path& file);

// True when the head holds a zero byte within its first 8,192 bytes.
bool is_binary(std::string_view head);

}  // namespace sync_engine
