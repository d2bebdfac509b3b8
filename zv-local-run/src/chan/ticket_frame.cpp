// The ticket frame's writer.

#include "chan/ticket_frame.h"

namespace chan {

// Copies the ticket byte by byte into a one-field JSON object, so a"b goes out as a\"b.
std::string ticket_frame(std::string_view ticket) {
  std::string out = "{\"ticket\":\"";
  out.reserve(out.size() + ticket.size() + 2);
  for (char c : ticket) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "\"}";
  return out;
}

}  // namespace chan
