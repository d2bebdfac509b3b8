// A transcript turned into the share package's two forms: its redacted native text and a
// neutral list of message and tool events, with the facts its manifest reports.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/value.h"
#include "session_import/import_error.h"
#include "session_import/source.h"
#include "zv_redact/redactor.h"

namespace cshare {

inline constexpr std::size_t MESSAGE_TEXT_LIMIT = 1'048'576;
inline constexpr std::size_t TOOL_NAME_LIMIT = 200;
inline constexpr std::size_t TOOL_OUTPUT_LIMIT = 16'384;

struct Event {
  std::string type;  // "message" or "tool"
  json::Object payload;
  std::string occurred_at;
};

// What the transcript says about itself; every text optional.
struct Facts {
  std::optional<std::string> first_timestamp;
  std::optional<std::string> last_timestamp;
  std::optional<std::string> custom_title;
  std::optional<std::string> first_message_title;
  std::optional<std::string> session_id;
  std::optional<std::string> cwd;
  std::optional<std::string> branch;
  std::optional<std::string> git_remote;
  std::optional<std::string> model;
  std::optional<std::string> harness_version;
};

struct Converter {
  std::vector<Event> events;
  Facts facts;
  std::unordered_map<std::string, std::size_t> call_index;
  std::uint64_t turns = 0;
  std::uint64_t messages = 0;
  std::uint64_t tool_calls = 0;
};

struct Conversion {
  std::string native;  // every object line, redacted, each followed by a line feed
  Converter converter;
  std::uint64_t hits = 0;
};

std::expected<Conversion, session_import::ImportError> convert(session_import::Source source,
                                                               std::string_view transcript,
                                                               std::string_view fallback_time);

// Takes the value when it is a timestamp of the accepted shape.
void note_timestamp(Converter& c, const json::Value* value);
void push_message(Converter& c, std::string_view role, std::string_view text,
                  std::string_view fallback_time, const zv_redact::Redactor& redactor);
void push_tool_call(Converter& c, const std::string* call_id, std::string_view name,
                    json::Value input, std::string_view fallback_time);
// A result whose call was never seen is dropped.
void finish_tool_call(Converter& c, const std::string& call_id, std::string_view output,
                      bool failed, std::optional<std::int64_t> exit_code);

// "scheme://user:pw@host/path" → "scheme://host/path"; texts without "://" unchanged.
std::string strip_remote_userinfo(std::string_view text);
// The text of a Codex tool output and the exit code its metadata gives, if any.
std::pair<std::string, std::optional<std::int64_t>> codex_output(const json::Value& output);

// At most `limit` bytes cut on a character boundary, then "… (truncated)".
std::string shorten(std::string_view text, std::size_t limit);
bool accepted_timestamp(std::string_view ts);

}  // namespace cshare
