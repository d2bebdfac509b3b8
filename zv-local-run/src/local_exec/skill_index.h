// The "skill_index" request: the skills and slash commands of an inventory source read into
// one JSON index, kept under a byte budget by dropping file lists and then shortening texts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/value.h"
#include "local_exec/exec/executor.h"
#include "local_exec/exec/op_error.h"
#include "local_exec/policy/sensitive.h"

namespace zv_redact {
class Redactor;
}

namespace exec {
class ItemFolder;
}

namespace skill_index {

inline constexpr std::uint64_t kMaxIndexBytes = 1'044'480;
inline constexpr std::size_t kSkillMdBytes = 65'536;
inline constexpr std::size_t kCommandBytes = 16'384;

struct Skill {
  std::string name;
  std::filesystem::path dir;
  std::string skill_md;
  std::vector<std::string> files;
  std::optional<std::string> description;
  bool content_truncated = false;
  bool files_truncated = false;
};

struct Command {
  std::string name;
  std::string body;
  bool truncated = false;
};

// The request's result object {"skill_index": index} and the canonical source directory, which
// the caller grants for reading.
std::expected<std::pair<json::Object, std::filesystem::path>, local_exec::OpError> run_skill_index(
    const json::Value& args, const local_exec::ArchiveResolver* resolver,
    const std::optional<std::filesystem::path>& project_root,
    std::optional<local_exec::Sensitive> guard = std::nullopt);

// The folder is opened once and every file read from it is judged by its descriptor: a
// project item's files lie in the project, and none comes from a sensitive location but the
// one that holds the item (`guard`, the session's).
std::expected<std::pair<json::Value, std::filesystem::path>, local_exec::OpError> build_index(
    const local_exec::ArchiveSource& source, std::uint64_t max_bytes,
    std::optional<local_exec::Sensitive> guard = std::nullopt);

std::expected<Skill, local_exec::OpError> read_skill(const std::filesystem::path& dir,
                                                     const zv_redact::Redactor& redactor,
                                                     exec::ItemFolder* folder = nullptr);
std::expected<std::vector<Command>, local_exec::OpError> read_commands(const std::filesystem::path& root,
                                                                       exec::ItemFolder* folder = nullptr);

bool is_skill_file(const std::filesystem::path& path);
bool is_skill_dir(const std::filesystem::path& path);

// Relative file paths under `dir`, "/"-joined; `counter` counts files and folders across the walk.
// False when the walk lost its way up the tree and ended before the end of it.
bool walk_files(const std::filesystem::path& dir, std::vector<std::string>& out, std::uint64_t& counter);
// (relative path, full path) of every "*.md" file under `dir`.
void walk_commands(const std::filesystem::path& dir, std::vector<std::pair<std::string, std::filesystem::path>>& out);

// The file's text (invalid UTF-8 replaced), cut at a character boundary to at most `keep` bytes;
// the flag says it was cut. Reads no more of the file than the cut can need.
std::expected<std::pair<std::string, bool>, local_exec::OpError> read_text(const std::filesystem::path& path,
                                                                           std::size_t keep);

// One pass's index; `commands` absent for a single-skill source.
json::Value listing(const std::filesystem::path& root, const std::vector<Skill>& skills,
                    const std::optional<std::vector<Command>>& commands, bool omit_files,
                    std::optional<std::size_t> content_cap);

std::uint64_t json_len(const json::Value& value);

// The longest prefix of valid UTF-8 `text` of at most `max` bytes that ends on a character boundary.
std::string_view cut_bytes(std::string_view text, std::size_t max);

}  // namespace skill_index
