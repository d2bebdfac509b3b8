// Lenient views of one line of a local Claude Code or Codex transcript (JSONL): only the few
// keys the session import needs, every one optional. Only read.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/record.h"
#include "json/value.h"

namespace session_import {

// One block of a message's content list.
struct BlockLite {
  std::optional<std::string> type;  // the import acts on "text"
  std::optional<std::string> text;

  friend auto json_record(json::tag<BlockLite>) {
    return json::record("BlockLite", json::optional("type", &BlockLite::type),
                        json::optional("text", &BlockLite::text));
  }
};

// A message's content: its text, or a list of blocks; the string is tried first.
struct ContentLite {
  std::variant<std::string, std::vector<BlockLite>> value;

  friend bool json_read(json::tag<ContentLite>, const json::Value& v, ContentLite& out,
                        json::Mapper& m);
};

struct MsgLite {
  std::optional<ContentLite> content;
  std::optional<std::string> model;

  friend auto json_record(json::tag<MsgLite>) {
    return json::record("MsgLite", json::optional("content", &MsgLite::content),
                        json::optional("model", &MsgLite::model));
  }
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

  // The line's text: one value, white space around it allowed, a repeated key refused.
  static std::expected<LineLite, json::ReadError> from_line(std::string_view line);

  friend auto json_record(json::tag<LineLite>) {
    return json::record("LineLite", json::optional("type", &LineLite::type),
                        json::optional("timestamp", &LineLite::timestamp),
                        json::optional("cwd", &LineLite::cwd),
                        json::optional("isMeta", &LineLite::is_meta),
                        json::optional("isSidechain", &LineLite::is_sidechain),
                        json::optional("summary", &LineLite::summary),
                        json::optional("customTitle", &LineLite::custom_title),
                        json::optional("message", &LineLite::message));
  }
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

  friend auto json_record(json::tag<PayloadLite>) {
    using P = PayloadLite;
    return json::record("PayloadLite", json::optional("type", &P::type),
                        json::optional("id", &P::id), json::optional("cwd", &P::cwd),
                        json::optional("parent_thread_id", &P::parent_thread_id),
                        json::optional("model", &P::model), json::optional("role", &P::role),
                        json::optional("content", &P::content));
  }
};

struct LineLite {
  std::optional<std::string> type;
  std::optional<std::string> timestamp;
  std::optional<PayloadLite> payload;

  static std::expected<LineLite, json::ReadError> from_line(std::string_view line);

  // Named like the Claude Code line in refusals: both are "struct LineLite".
  friend auto json_record(json::tag<LineLite>) {
    return json::record("LineLite", json::optional("type", &LineLite::type),
                        json::optional("timestamp", &LineLite::timestamp),
                        json::optional("payload", &LineLite::payload));
  }
};

}  // namespace codex

}  // namespace session_import
