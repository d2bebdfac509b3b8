// Trees and files far larger than what they cost to make: folder trees deeper than any path can
// name, made and removed through descriptors with a few open, and sparse files, for the tests
// of walks that must not recurse or hold a descriptor per level and of reads that must be
// bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include <sys/types.h>

namespace testing_support {

// `levels` nested folders named `name` below `top` (which must exist); with a non-empty
// `leaf`, a file of that name holding "x" in the deepest one.
void make_chain(const std::filesystem::path& top, std::size_t levels, std::string_view name = "d",
                std::string_view leaf = {});
// Removes `root` and everything below it, however deep, through descriptors: no path grows
// long and one folder is open at a time.
void remove_tree(const std::filesystem::path& root);
// A file that begins with `head` and is `size` bytes long, the rest a hole.
void write_sparse(const std::filesystem::path& file, std::uint64_t size, std::string_view head = {});
// The descriptors this process holds open.
std::size_t open_descriptors();
// The descriptors process `pid` holds open (0 when they cannot be listed).
std::size_t open_descriptors(pid_t pid);

}  // namespace testing_support
