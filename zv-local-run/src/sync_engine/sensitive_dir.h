// Directories whose contents change how agents, git or CI behave: incoming changes there ask
// the user first, and conflict copies there get a suffix that keeps them inert.
#pragma once

#include <string_view>

namespace sync_engine {

// True when a directory segment (not the file's own name) is ".codex" or ".claude", or two
// consecutive directory segments are git + "hooks" or ".github" + "workflows"; folded.
bool is_sensitive_dir(std::string_view path);

}  // namespace sync_engine
