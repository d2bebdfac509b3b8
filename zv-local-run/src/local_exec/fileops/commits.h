// The server's commit queries "commits" (a window of history) and "commit" (the paths one
// commit changed), answered by git runs bounded in time and output.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "local_exec/file_request.h"

namespace local_exec {
class Roots;
}

namespace commits {

struct GitOutput {
  std::string bytes;
  bool truncated = false;
};

json::Value serve(const std::filesystem::path& folder, const std::filesystem::path& home,
                  const local_exec::FileRequest& request);
json::Value reply(const std::string& request_id, const std::string& head, json::Array items, bool truncated);

// One git run in `folder`: nothing when it cannot start, fails or passes 12 s without more
// than `limit` bytes of output.
std::optional<GitOutput> git(const std::filesystem::path& folder, const std::vector<std::string>& args,
                             std::size_t limit);
// The same run with another time limit than the 12 s of every query.
std::optional<GitOutput> git_with_timeout(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                          std::size_t limit, std::chrono::milliseconds timeout);
bool is_repo_root(const std::filesystem::path& folder);

// The git directory of a work tree and the common one it shares with other work trees (the
// same for most), both canonical.
struct RepoDirs {
  std::filesystem::path git_dir;
  std::filesystem::path common_dir;
};
// The repository of the work tree `folder` (its top), only when git reads the folder's own
// history there: its git directories lie outside the sensitive locations, and a ".git" file
// leads only to a git directory that names this folder back. Nothing otherwise.
std::optional<RepoDirs> own_repository(const local_exec::Roots& roots, const std::filesystem::path& folder);
std::optional<std::string> rev_parse(const std::filesystem::path& folder, const std::string& expr);
// The history path filter, or nothing when refused.
std::optional<std::string> clean_path(std::string_view path);

}  // namespace commits
