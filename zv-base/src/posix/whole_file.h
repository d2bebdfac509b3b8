// Reading and writing whole small files through descriptors opened close-on-exec, which the
// standard file streams cannot ask for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace posix {

// The file's bytes, at most `limit` of them from its start; the error (generic category) of
// the open or of a read, EISDIR for a folder.
std::expected<std::string, std::error_code> read_whole(const std::filesystem::path& path,
                                                       std::size_t limit = SIZE_MAX);

// Creates or truncates the file (mode 0666 less the umask) and writes every byte.
std::expected<void, std::error_code> write_whole(const std::filesystem::path& path, std::string_view bytes);

}  // namespace posix
