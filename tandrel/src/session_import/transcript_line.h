// Lenient views of one line of a local Claude Code or Codex transcript (JSONL): only the few
// keys the session import needs, every one optional. Only read.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/value.h"

namespace session_import {

// One block of a message's content list.
struct BlockLite {
  std::optional<std::string> type;  // the import acts on "text"
  std::optional<std::string> text;
};

// A message's content: its text, or a list of blocks.
using ContentLite = std::variant<std::string, std::vector<BlockLite>>;

struct MsgLite {
  std::optional<ContentLite> content;
  std::optional<std::string> model;
};

// One Claude Code line; keys follow the transcript's camelCase.
struct LineLite {
  std::optional<std::string> type;
  std::optional<std::string> timestamp;
  std::optional<std::string> cwd;
  std::optional<bool> is_meta;       // "isMeta"
  std::optional<bool> is_sidechain;  // "isSidechain"
  std::optional<std::string> summary;
  std::optional<std::string> custom_title;  // "customTitle"
  std::optional<MsgLite> message;
};

namespace codex {

struct PayloadLite {
  std::optional<std::string> type;
  std::optional<std::string> id;
  std::optional<std::string> cwd;
  std::optional<std::string> parent_thread_id;
  std::optional<std::string> model;
  std::optional<std::string> role;
  std::optional<json::Value> content;  // any value; null reads as absent
};

struct LineLite {
  std::optional<std::string> type;
  std::optional<std::string> timestamp;
  std::optional<PayloadLite> payload;
};

}  // namespace codex

}  // namespace session_import
