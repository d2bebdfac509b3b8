// One model of Codex or Claude Code as the desktop's model list shows it, read from the agent's
// own JSON entry, and the short label ("Family 4.5") of a Claude Code model.
#pragma once

#include <optional>
#include <string>

#include "harness/models_result.h"
#include "json/value.h"

namespace models {

// An element of Codex's "model/list" "data"; none for an entry without "id" or "model".
std::optional<harness::HarnessModel> codex_entry(const json::Value& entry);
// An element of Claude Code's initialize "models"; none for an entry without "value".
std::optional<harness::HarnessModel> claude_entry(const json::Value& entry);
std::optional<std::string> claude_label(const std::optional<std::string>& display_name,
                                        const std::optional<std::string>& description,
                                        const std::optional<std::string>& resolved);

// The member as trimmed text when it is a string with more than white space.
std::optional<std::string> text_member(const json::Value& object, std::string_view key);

}  // namespace models
