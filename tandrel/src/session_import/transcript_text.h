// Plain text pulled out of transcript message content: the texts of blocks and items, and the
// composed user and agent texts of a turn that the listing and the conversion share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "session_import/transcript_line.h"

namespace session_import {

// "text" of every block whose "type" is exactly "text" and which has one; untrimmed.
std::vector<std::string> block_texts(const std::vector<BlockLite>& blocks);
// "text" of every object element whose "type" is "output_text" / "text" and "text" a string.
std::vector<std::string_view> output_texts(const json::Array& items);
std::vector<std::string_view> text_blocks(const json::Array& items);
// "text" of every object element whose "text" is a string, whatever its "type".
std::vector<std::string_view> texts(const json::Array& items);
// Trimmed "text" of "input_text" items, except empty ones, markup ("<…") and injected
// "# AGENTS.md instructions".
std::vector<std::string_view> input_texts(const json::Array& items);

std::string join(const std::vector<std::string_view>& parts, std::string_view sep);

// The user's words in a Claude Code message: none for empty text, markup and "Caveat:" notes.
std::optional<std::string> user_text(const ContentLite& content);

namespace codex {
// The raw "content" of a Codex "message" payload.
std::optional<std::string> user_text(const json::Value& content);
std::optional<std::string> agent_text(const json::Value& content);
}  // namespace codex

}  // namespace session_import
