// Readers of Claude Code and Codex transcript lines.

#include "session_import/transcript_line.h"

namespace session_import {

// Reads transcript lines into the lenient structs: from_line parses one line by the record
// descriptions, and json_read settles message content as a string or else a list of blocks.
// Content that fits neither fails the read through the mapper.
bool json_read(json::tag<ContentLite>, const json::Value& v, ContentLite& out, json::Mapper& m) {
  if (const std::string* s = v.if_string()) {
    out.value = *s;
    return true;
  }
  if (auto blocks = json::read<std::vector<BlockLite>>(v)) {
    out.value = std::move(*blocks);
    return true;
  }
  return m.fail("data did not match any variant of untagged enum ContentLite");
}

std::expected<LineLite, json::ReadError> LineLite::from_line(std::string_view line) {
  return json::read_text_detailed<LineLite>(line);
}

namespace codex {

std::expected<LineLite, json::ReadError> LineLite::from_line(std::string_view line) {
  return json::read_text_detailed<LineLite>(line);
}

}  // namespace codex

}  // namespace session_import
