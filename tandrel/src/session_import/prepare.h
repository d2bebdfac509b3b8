// "session_import.prepare": a redacted copy of one Claude Code transcript in a folder the
// desktop names, with its size, digest and number of redactions.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "json/value.h"
#include "session_import/import_error.h"
#include "zv_redact/redactor.h"

namespace session_import {

struct CopyResult {
  std::string sha256;
  std::uint64_t byte_size = 0;
  std::uint64_t hits = 0;
};

std::expected<json::Value, ImportError> prepare(const std::filesystem::path& root,
                                                std::string_view id,
                                                const std::filesystem::path& out_dir);

// Writes every line of `from`, redacted, into the new file `to`; on failure the partial copy
// is deleted (an entry of that name that existed before is never touched).
std::expected<CopyResult, ImportError> copy_redacted(const std::filesystem::path& to,
                                                     const std::filesystem::path& from,
                                                     const zv_redact::Redactor& redactor);

}  // namespace session_import
