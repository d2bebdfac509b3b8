// A stable identity of a local folder that does not reveal its path: the SHA-256 of its
// canonical, Unicode-normalised path, the same on every computer.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace path_hash {

enum class NormalizeMode : std::uint8_t { Nfc };

// NFC, then trailing "/" removed (except for "/" itself and a drive root such as "C:/").
std::string normalize(std::string_view path, NormalizeMode mode);

// 64 lower-case hex digits of the SHA-256 of the normalised path.
std::string normalized_hash(std::string_view path, NormalizeMode mode);

// The hash of the folder's canonical path (links resolved); the file system's error when the
// folder cannot be resolved, invalid data when the canonical path is not UTF-8.
std::expected<std::string, std::error_code> local_path_hash(const std::filesystem::path& path);

}  // namespace path_hash
