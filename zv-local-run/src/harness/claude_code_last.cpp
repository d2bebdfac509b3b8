// Storing and reading back a session's last Claude Code conversation.

#include "harness/claude_code_last.h"

#include "json/refusal.h"
#include "json/text_cursor.h"
#include "json/write.h"

namespace harness {
namespace {

// Writes a conversation record as a compact two-string JSON array and reads it back with a text
// cursor. from_text takes the opening bracket and read_elements fills both fields in order,
// stopping at the first failure. resumable judges a reference on its own; parsing does not apply
// it, so a record can read well and still not be resumable.
constexpr std::string_view kTuple = "a tuple of size 2";
constexpr std::size_t kMaxRefLength = 100;

bool read_string(json::detail::TextCursor& c, std::string& out) {
  if (c.skip_ws() != '"') {
    if (c.peek() < 0) return c.peek_error("EOF while parsing a value");
    return c.peek_invalid_type("a string");
  }
  c.eat();
  return c.parse_str(out);
}

// The two elements of the array whose "[" has been taken.
bool read_elements(json::detail::TextCursor& c, ClaudeCodeLast& out) {
  std::string* slots[] = {&out.resume_ref, &out.workdir};
  bool first = true;
  for (std::size_t i = 0; i < 2; ++i) {
    const int r = c.next_element(first);
    if (r < 0) return false;
    // A short array is refused with the count it had: ["a"] fills the first slot, then fails here
    // with i = 1.
    if (r == 0) return c.custom(json::invalid_length(i, kTuple));
    if (!read_string(c, *slots[i])) return false;
  }
  return true;
}

}  // namespace

std::string claude_code_last_key(std::string_view session_id) {
  std::string key = "claude_code_last:";
  key += session_id;
  return key;
}

std::string ClaudeCodeLast::to_text() const {
  std::string out = "[";
  json::write_string(resume_ref, out);
  out += ',';
  json::write_string(workdir, out);
  out += ']';
  return out;
}

std::expected<ClaudeCodeLast, std::string> ClaudeCodeLast::from_text(std::string_view text) {
  json::detail::TextCursor c(text);
  ClaudeCodeLast out;
  const int first = c.skip_ws();
  bool ok = false;
  if (first == '[') {
    if (c.enter()) {
      c.eat();
      ok = read_elements(c, out);
      c.leave();
      if (ok) {
        ok = c.end_seq();
      } else {
        c.end_seq_quiet();
      }
    }
  } else if (first < 0) {
    c.peek_error("EOF while parsing a value");
  } else {
    c.peek_invalid_type(kTuple);
  }
  // Short-circuits, so what follows the array is checked only once the array itself was read
  // whole.
  ok = ok && c.end();
  if (!ok) {
    c.fix_position();
    return std::unexpected(c.take_error().to_string());
  }
  return out;
}

bool ClaudeCodeLast::resumable() const {
  // The size is in bytes, which equals characters for a reference that passes, since the loop
  // below refuses non-ASCII bytes.
  if (resume_ref.empty() || resume_ref.size() > kMaxRefLength || resume_ref.front() == '-') return false;
  for (char ch : resume_ref) {
    const bool alnum =
        (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (!alnum && ch != '-' && ch != '_') return false;
  }
  return true;
}

}  // namespace harness
