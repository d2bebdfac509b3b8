// Pure helpers of the Claude Code adapter: the prompt text of a cloud message, tool summaries and
// descriptions, tool-result text, the agent's HTTP failures, question payloads and random ids.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "harness/local_run_wire.h"
#include "json/value.h"

namespace claude_code {

// The message's text, then "[Attachment {kind}] {name or ref}: {ref}" per attachment, joined
// with "\n", empty parts dropped.
std::string render_input(const local_runs::ClientMessage& message);
// The command alone, else "{tool} {file_path}", "{tool} {url}", or the tool and 500 characters of
// the input's JSON.
std::string describe_tool(std::string_view tool, const json::Value& input);
// Top-level strings over 500 characters become "<n 字符>", arrays over 2,000 bytes of JSON "<n 项>".
json::Value summarize_input(const json::Value& input);
// Null → "", a string as it is, the "text" members of an array joined with "\n", else its JSON.
std::string tool_result_text(const json::Value& content);
// The digits right after a leading "Exit code ", when they fit a signed 64-bit number.
std::optional<std::int64_t> exit_code_of(std::string_view output);

struct AgentHttpError {
  std::string code;
  std::string message;
  bool retryable = false;
  bool fatal = false;
  friend bool operator==(const AgentHttpError&, const AgentHttpError&) = default;
};
// None for 0 and 2xx; 401/402/403 are fatal, 408/429/5xx retryable.
std::optional<AgentHttpError> model_http_error(std::int64_t status, std::string_view text);

// The "approval" payload of one question of an "AskUserQuestion" request.
json::Value question_payload(const std::string& approval_id, const std::string& tool, const json::Value& question,
                             std::uint64_t turn);

// Forces the transcript "{ref}.jsonl" and the folder "{ref}" beside it (when present) to disk.
std::error_code flush_transcript(const std::filesystem::path& dir, const std::string& ref);
// A regular file synced, a folder's entries synced then the folder itself; links left alone.
std::error_code sync_tree(const std::filesystem::path& path);

// A version-4 UUID, lower-case and hyphenated.
std::string uuid_v4();
// The same as 32 lower-case hexadecimal digits.
std::string uuid_simple();

}  // namespace claude_code
