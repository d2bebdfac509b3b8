// The share package: a ZIP file with the manifest, the neutral events and the redacted native
// transcript of one session, written new into the folder the desktop names.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "json/value.h"
#include "session_import/import_error.h"
#include "session_import/source.h"

namespace cshare {

inline constexpr std::size_t MAX_EVENTS = 100'000;
inline constexpr std::size_t MAX_EVENT_LINE_BYTES = 4'194'304;
inline constexpr std::uint64_t MAX_UNCOMPRESSED_BYTES = 209'715'200;
inline constexpr std::uint64_t MAX_PACKAGE_BYTES = 52'428'800;

struct Package {
  std::string archive;
  std::string original_session_id;
  json::Value counts;
  std::uint64_t hits = 0;
};

std::expected<Package, session_import::ImportError> build_package(
    session_import::Source source, const std::filesystem::path& transcript,
    std::string_view package_name);

std::expected<json::Value, session_import::ImportError> write_package(
    session_import::Source source, const std::filesystem::path& transcript, std::string_view id,
    std::string_view package_name, const std::filesystem::path& out_dir);

// Indented JSON: two spaces a level, ": " after keys, "{}" and "[]" when empty.
void write_indented(const json::Value& v, std::string& out, int depth = 0);

}  // namespace cshare

namespace session_import {

// "session_import.pack": resolves the id of either source and writes its package.
std::expected<json::Value, ImportError> pack(const std::filesystem::path& root, std::string_view id,
                                             const std::filesystem::path& out_dir);

}  // namespace session_import
