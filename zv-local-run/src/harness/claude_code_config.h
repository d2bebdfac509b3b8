// Claude Code's configuration as the helper uses it, and the small rules its adapter shares:
// permission modes, model names, text truncation, the file a tool call writes, group signals.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "platform/home.h"

namespace claude_code {

// As long as the first grace of a stop: an agent that reads nothing for that long is taken to
// have stopped reading, and a shutdown waiting on such a write still ends in about 15 seconds.
inline constexpr std::chrono::milliseconds kInputWriteLimit{5'000};
// The longest line of the agent's output: far above any event it prints (tool outputs and
// images included), low enough that an agent printing without end never fills the memory.
inline constexpr std::size_t kOutputLineLimit = 16 * 1024 * 1024;

struct ClaudeCodeConfig {
  std::filesystem::path config_dir;  // "CLAUDE_CONFIG_DIR", else ~/.claude, else ".claude"
  std::string permission_mode = "ask";
  std::chrono::milliseconds stop_grace{5'000};
  std::chrono::milliseconds term_grace{3'000};
  std::chrono::milliseconds turn_timeout{600'000};
  // One line written to the agent's input; an agent that stops reading for longer loses its input.
  std::chrono::milliseconds input_write_limit{kInputWriteLimit};
  platform::EnvSource env;

  static ClaudeCodeConfig create(platform::EnvSource env);

  // config_dir/projects/<the canonical folder with every character but ASCII letters and
  // digits written "-">.
  std::filesystem::path transcript_dir(const std::filesystem::path& workdir) const;
};

// The helper's mode words and Claude Code's own, to Claude Code's; else
// "Unsupported permission_mode: {}".
std::expected<std::string, std::string> map_permission_mode(std::string_view mode);
// 1 to 128 bytes of ASCII letters, digits and "-._/[]:@", not beginning with "-".
bool valid_model(std::string_view name);
// The first n characters and "…" when the text is longer.
std::string truncate(std::string_view text, std::size_t n);
// The file an "Edit", "Write", "MultiEdit" or "NotebookEdit" call writes, absolute.
std::optional<std::string> write_path(std::string_view tool, const json::Value& input,
                                      const std::filesystem::path& workdir);
// SIGKILL (force) or SIGTERM to the group; the outcome is not looked at.
void kill_group(std::int32_t pgid, bool force);

}  // namespace claude_code
