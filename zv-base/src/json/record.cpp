// The non-template parts of the record reader: refusal text with position, and the key path
// of a value-mode refusal.

#include "json/record.h"

#include <fmt/format.h>

namespace json {

std::string ReadError::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

bool Mapper::at(std::string_view key) {
  path_.emplace_back(key);
  return false;
}

bool Mapper::at(std::size_t index) {
  path_.push_back(fmt::format("[{}]", index));
  return false;
}

std::string Mapper::where() const {
  std::string out;
  for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
    if (!out.empty() && (*it)[0] != '[') out.push_back('.');
    out += *it;
  }
  return out;
}

}  // namespace json
