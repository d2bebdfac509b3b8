// A session's last Claude Code conversation (its resume reference and working folder), kept in
// the store as a two-element JSON array so the next start of the session can resume it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace harness {

// "claude_code_last:{session id}".
std::string claude_code_last_key(std::string_view session_id);

struct ClaudeCodeLast {
  std::string resume_ref;
  std::string workdir;  // the folder as text; bytes that were not UTF-8 became U+FFFD

  // Compact text ["<resume ref>","<workdir>"].
  std::string to_text() const;
  // Exactly two strings in an array, white space around it allowed; otherwise the reader's
  // refusal text, which callers treat as nothing stored.
  static std::expected<ClaudeCodeLast, std::string> from_text(std::string_view text);

  // The reference goes onto the agent's command line, so only 1 to 100 ASCII letters, digits,
  // "-" and "_", not beginning with "-" (it would read as an option), are used for resuming;
  // anything else starts a new conversation.
  bool resumable() const;

  friend bool operator==(const ClaudeCodeLast&, const ClaudeCodeLast&) = default;
};

}  // namespace harness
