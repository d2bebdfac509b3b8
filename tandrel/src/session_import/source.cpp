// Session sources, their transcript folders and the resolution of session ids.

#include "session_import/source.h"

#include <sys/stat.h>

#include <cstdlib>
#include <vector>

#include "platform/home.h"

namespace session_import {

namespace {

// An environment value counts only when set and not empty; its bytes are the path as given.
std::optional<std::filesystem::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::filesystem::path(v);
}

// Empty parts are kept, so "a//b" gives "a", "" and "b", and an empty string gives one empty part;
// callers can rely on the count to spot stray separators. The parts are views into s and last no
// longer than its bytes.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

bool all_digits(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

enum class Want { Dir, File };

// lstat, so a symbolic link is neither a directory nor a regular file.
bool is_kind(const std::filesystem::path& p, Want want) {
  struct stat st {};
  // A path that cannot be examined counts as not matching, so callers see a missing entry and an
  // unreadable one alike.
  if (::lstat(p.c_str(), &st) != 0) return false;
  return want == Want::Dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

ImportError invalid_id() { return ImportError("INVALID_ARGUMENT", "id is invalid"); }

// Walks the directories, then the file, each looked at without following links.
std::expected<std::filesystem::path, ImportError> walk(const std::filesystem::path& root,
                                                       const std::vector<std::string_view>& dirs,
                                                       std::string_view stem) {
  std::filesystem::path p = root;
  for (std::string_view d : dirs) {
    p /= std::string(d);
    // Tested at every level, since lstat declines to follow only the last component: a link in the
    // middle would be followed by the check on the file below it.
    if (!is_kind(p, Want::Dir)) return std::unexpected(session_not_found());
  }
  // Appended as text, so dots in the stem survive: "a.b" becomes "a.b.jsonl".
  p /= std::string(stem) + ".jsonl";
  if (!is_kind(p, Want::File)) return std::unexpected(session_not_found());
  return p;
}

}  // namespace

std::expected<Source, ImportError> Source::parse(const std::optional<std::string>& text) {
  if (!text || *text == "claude_code") return Source::ClaudeCode;
  if (*text == "codex") return Source::Codex;
  return std::unexpected(ImportError("INVALID_ARGUMENT", "unsupported source: " + *text));
}

Source Source::of_id(std::string_view id) {
  return id.starts_with("cx:") ? Source::Codex : Source::ClaudeCode;
}

std::optional<std::filesystem::path> Source::root(Source s) {
  return s == Source::Codex ? codex::default_root() : default_root();
}

std::optional<std::filesystem::path> default_root() {
  // The variable names the projects folder itself and wins over the home directory.
  if (auto v = env_path("QUOVANTA_CLOUD_CLAUDE_PROJECTS_DIR")) return v;
  if (auto home = platform::home_dir()) return *home / ".claude" / "projects";
  return std::nullopt;
}

namespace codex {
std::optional<std::filesystem::path> default_root() {
  if (auto v = env_path("QUOVANTA_CLOUD_CODEX_SESSIONS_DIR")) return v;
  // CODEX_HOME names the parent, so /x gives /x/sessions, whereas the variable tried before it is
  // taken as the sessions folder itself.
  if (auto v = env_path("CODEX_HOME")) return *v / "sessions";
  if (auto home = platform::home_dir()) return *home / ".codex" / "sessions";
  return std::nullopt;
}
}  // namespace codex

bool is_safe_name(std::string_view name) {
  // Both dot names pass the character test below, so they have to be refused here; without that,
  // an id part could step out of its folder.
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::filesystem::path, ImportError> resolve_id(const std::filesystem::path& root,
                                                             std::string_view id) {
  auto parts = split(id, '/');
  // Exactly one '/' is allowed: "proj/abc" goes on to proj/abc.jsonl, while "abc" and "a/b/c" are
  // refused before the file system is touched.
  if (parts.size() != 2 || !is_safe_name(parts[0]) || !is_safe_name(parts[1])) {
    return std::unexpected(invalid_id());
  }
  return walk(root, {parts[0]}, parts[1]);
}

std::expected<std::filesystem::path, ImportError> resolve_codex_id(
    const std::filesystem::path& root, std::string_view id) {
  if (!id.starts_with("cx:")) return std::unexpected(invalid_id());
  auto parts = split(id.substr(3), '/');
  // Only the form of the digits is checked, so a month of 99 gets through here and then fails in
  // walk unless such a folder exists.
  if (parts.size() != 4 || !all_digits(parts[0], 4) || !all_digits(parts[1], 2) ||
      !all_digits(parts[2], 2) || !parts[3].starts_with("rollout-") || !is_safe_name(parts[3])) {
    return std::unexpected(invalid_id());
  }
  return walk(root, {parts[0], parts[1], parts[2]}, parts[3]);
}

std::string_view id_tail(std::string_view id) {
  std::size_t at = id.rfind('/');
  // "proj/abc" gives "abc"; an id ending in '/' gives an empty view.
  return at == std::string_view::npos ? id : id.substr(at + 1);
}

}  // namespace session_import
