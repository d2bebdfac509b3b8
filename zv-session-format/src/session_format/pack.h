// Collecting a Claude Code session's transcript files into a bundle, and writing a bundle's
// files into a session directory.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "session_format/bundle.h"
#include "session_format/error.h"

namespace zv_session_format::pack {

// The old and the new working-directory path.
using PrefixRewrite = std::pair<std::string, std::string>;

// The transcript "<resume_ref>.jsonl" of `session_dir` and the files below "<resume_ref>/"
// (sorted by name at every level; symbolic links, whatever is neither a file nor a folder and
// non-UTF-8 names left out; no link followed), each rewritten when valid UTF-8 and encoded inline.
std::expected<bundle::SessionBundle, Error> pack_claude_code(const std::filesystem::path& session_dir,
                                                            const std::string& resume_ref,
                                                            std::optional<std::string> harness_version,
                                                            const std::optional<PrefixRewrite>& rewrite);

// Checks and decodes every file before writing any, refuses a file that is not
// "<resume_ref>.jsonl" or below "<resume_ref>/" and a target tree that passes through a symbolic
// link, and writes each file through a temporary file renamed into place. The paths written, in
// bundle order.
std::expected<std::vector<std::filesystem::path>, Error> unpack(const bundle::SessionBundle& bundle,
                                                               const std::filesystem::path& root,
                                                               const std::optional<PrefixRewrite>& rewrite);

}  // namespace zv_session_format::pack
