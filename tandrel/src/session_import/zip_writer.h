// A ZIP archive of named entries, each one raw deflate stream, with fixed headers: no
// timestamps, extra fields, comments, data descriptors or 64-bit extensions.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace session_import {

struct ZipEntry {
  std::string name;  // UTF-8
  std::string_view bytes;
};

// The archive, or the reason it cannot be formed ("session package is too large").
std::expected<std::string, std::string> write_zip(const std::vector<ZipEntry>& entries);

}  // namespace session_import
