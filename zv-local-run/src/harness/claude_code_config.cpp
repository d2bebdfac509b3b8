// Claude Code's configuration folder and the adapter's shared rules.

#include "harness/claude_code_config.h"

#include "platform/process_status.h"
#include "unicode/text.h"

namespace claude_code {

namespace fs = std::filesystem;

// Settles where Claude Code's files are and holds the small checks and conversions its adapter
// needs. An empty CLAUDE_CONFIG_DIR counts as unset, and the environment source is moved into the
// result only after the last lookup through it. The transcript path builds on the folder chosen
// here, while the other functions work on their arguments alone.
ClaudeCodeConfig ClaudeCodeConfig::create(platform::EnvSource env) {
  ClaudeCodeConfig c;
  if (auto dir = env("CLAUDE_CONFIG_DIR"); dir && !dir->empty()) {
    c.config_dir = *dir;
  } else if (auto home = platform::home_from_env_for(env, false)) {
    c.config_dir = fs::path(*home) / ".claude";
  } else {
    c.config_dir = ".claude";
  }
  c.env = std::move(env);
  return c;
}

// A folder that cannot be resolved, such as one that does not exist, is used as given. The folder
// /home/me/my_app gives the name "-home-me-my-app".
fs::path ClaudeCodeConfig::transcript_dir(const fs::path& workdir) const {
  std::error_code ec;
  fs::path canonical = fs::canonical(workdir, ec);
  if (ec) canonical = workdir;
  std::string text = unicode::utf8_lossy(canonical.string());
  std::string name;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the character's length, so that "é", two bytes from 0xC3, becomes one
    // "-" and not two. This counts on the text being valid UTF-8 after utf8_lossy.
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    bool keep = len == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    name += keep ? static_cast<char>(c) : '-';
    i += len;
  }
  return config_dir / "projects" / name;
}

std::expected<std::string, std::string> map_permission_mode(std::string_view mode) {
  if (mode == "ask" || mode == "manual" || mode == "default") return "default";
  if (mode == "auto" || mode == "acceptEdits") return "acceptEdits";
  if (mode == "full" || mode == "bypassPermissions") return "bypassPermissions";
  if (mode == "plan" || mode == "dontAsk") return std::string(mode);
  return std::unexpected("Unsupported permission_mode: " + std::string(mode));
}

bool valid_model(std::string_view name) {
  // The name follows "--model" on the command line: one beginning with "-" is no model name.
  if (name.empty() || name.size() > 128 || name.front() == '-') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("-._/[]:@").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// The ellipsis comes on top of the n characters: "abcdef" with n = 3 gives "abc…".
std::string truncate(std::string_view text, std::size_t n) {
  std::string_view head = unicode::utf8_prefix(text, n);
  if (head.size() == text.size()) return std::string(text);
  return std::string(head) + "\u2026";
}

std::optional<std::string> write_path(std::string_view tool, const json::Value& input, const fs::path& workdir) {
  if (tool != "Edit" && tool != "Write" && tool != "MultiEdit" && tool != "NotebookEdit") return std::nullopt;
  const json::Value* v = input.find("file_path");
  // The notebook key is tried only when file_path is missing or not a string; an empty file_path
  // ends in no path.
  if (!v || !v->is_string()) v = input.find("notebook_path");
  if (!v || !v->is_string() || v->as_string().empty()) return std::nullopt;
  fs::path p(v->as_string());
  if (p.is_absolute()) return v->as_string();
  return unicode::utf8_lossy((workdir / p).string());
}

void kill_group(std::int32_t pgid, bool force) { platform::signal_group(pgid, force); }

}  // namespace claude_code
