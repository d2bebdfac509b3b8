// Content identities of discovered items: SHA-256 of bytes, the digest of a directory tree
// that does not depend on listing order, and the key-sorted JSON text that configurations hash.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "json/value.h"
#include "zv_discovery/file_digests.h"

namespace zv_discovery::digest {

std::string sha256_hex(std::string_view bytes);

// "sha256:" and the hash of one line per file ("f\0path\0hex\n") or link ("l\0path\0target\n"),
// sorted by path. Files named ".DS_Store" and entries of other kinds are left out. A file past
// 1 GiB, or over 16 MiB and mostly holes, is not read: its line is
// "b\0path\0size=… mtime=s.ns ctime=s.ns ino=…\n", which changes with every write to it. With a
// `cache`, a file unchanged since it was read there is not read again. The first I/O error
// anywhere fails the whole tree.
std::expected<std::string, std::error_code> tree_digest(const std::filesystem::path& dir,
                                                       FileDigests* cache = nullptr);

// Compact JSON with the members of every object sorted by the bytes of their names.
std::string canonical_json(const json::Value& v);

}  // namespace zv_discovery::digest
