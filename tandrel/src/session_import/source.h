// Which agent's transcripts a request means, where they lie, and how a session id leads back
// to exactly one transcript file inside that folder.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "session_import/import_error.h"

namespace session_import {

// The agent whose transcripts a request means; Claude Code by default.
class Source {
 public:
  enum Value { ClaudeCode, Codex };
  constexpr Source(Value v) : v_(v) {}  // NOLINT: used like the enumeration it wraps
  constexpr operator Value() const { return v_; }

  // Absent means Claude Code; anything but the two wire names is refused as given.
  static std::expected<Source, ImportError> parse(const std::optional<std::string>& text);
  // Codex when the id begins "cx:"; nothing else of the id is looked at.
  static Source of_id(std::string_view id);
  // Computed afresh from the environment and HOME at every call.
  static std::optional<std::filesystem::path> root(Source s);

  // "claude_code" or "codex".
  std::string_view wire_name() const { return v_ == Codex ? "codex" : "claude_code"; }

 private:
  Value v_;
};

std::optional<std::filesystem::path> default_root();

// Not empty, not "." or "..", and only ASCII letters, digits, '-', '.', '_'.
bool is_safe_name(std::string_view name);

// "project/session" to root/project/session.jsonl; never follows a symbolic link.
std::expected<std::filesystem::path, ImportError> resolve_id(const std::filesystem::path& root,
                                                             std::string_view id);
// "cx:YYYY/MM/DD/rollout-…" to root/YYYY/MM/DD/rollout-….jsonl; never follows a symbolic link.
std::expected<std::filesystem::path, ImportError> resolve_codex_id(
    const std::filesystem::path& root, std::string_view id);

// The part of an id after its last "/", or the whole id.
std::string_view id_tail(std::string_view id);

namespace codex {
std::optional<std::filesystem::path> default_root();
}

}  // namespace session_import
