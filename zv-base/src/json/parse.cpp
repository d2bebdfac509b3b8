// The value parser's entry point and the text of its refusals.

#include "json/parse.h"

#include <fmt/format.h>

#include "json/text_cursor.h"
#include "unicode/text.h"

namespace json {

std::string ParseError::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::expected<Value, ParseError> parse(std::string_view text) {
  detail::TextCursor c(text);
  Value v;
  if (!c.parse_value(v) || !c.end()) return std::unexpected(c.take_error());
  return v;
}

bool well_formed(std::string_view text) {
  detail::TextCursor c(text);
  return c.ignore_value() && c.end() && unicode::is_utf8(text);
}

}  // namespace json
