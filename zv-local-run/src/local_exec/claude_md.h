// The user's own agent instructions file (~/.claude/CLAUDE.md), which the exec channel's hello
// carries to the cloud, read with a hard byte limit.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace claude_md {

struct UserClaudeMd {
  std::string text;  // valid UTF-8, at most the limit in bytes
  bool truncated = false;
};

inline constexpr std::size_t kHelloLimit = 65'536;

// None unless the file is a regular file (not a link itself; a linked ".claude" folder is
// followed) that can be read. A cut never leaves half a character behind.
std::optional<UserClaudeMd> read_user_claude_md(const std::filesystem::path& home, std::size_t limit);

}  // namespace claude_md
