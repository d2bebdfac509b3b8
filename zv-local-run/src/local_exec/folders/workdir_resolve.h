// Where a dispatched session starts: the local copy of its project when there is one, else
// the fallback; the server's folder hint is never used.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace dispatch_cwd {

std::filesystem::path choose(const std::string& session_id, std::optional<std::filesystem::path> replica,
                             const std::optional<std::string>& hint, std::filesystem::path fallback);

}  // namespace dispatch_cwd
