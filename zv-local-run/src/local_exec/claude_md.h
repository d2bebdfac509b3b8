// The user's own agent instructions file (~/.claude/CLAUDE.md) that the exec channel's hello
// carries to the cloud, read with a hard limit.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace claude_md {

// The text (at most `limit` bytes, valid UTF-8) and whether the file held more; nothing when
// it is missing, a symbolic link, not a regular file or unreadable.
std::optional<std::pair<std::string, bool>> read_user_claude_md(const std::filesystem::path& home, std::size_t limit);

}  // namespace claude_md
