// Percent-encoding of path segments and query values.

#include "zorvick/request_path.h"

namespace zorvick {

namespace {

// Percent-encodes ids and values byte by byte, leaving ASCII letters, digits and four marks as
// they are. Both public functions share encode; path_segment first catches "." and "..", which
// encode would pass unchanged.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string encode(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      // High four bits first, then the low four: "/" is 0x2F and becomes "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

std::string path_segment(std::string_view id) {
  if (id == ".") return "%2E";
  if (id == "..") return "%2E%2E";
  return encode(id);
}

std::string query_value(std::string_view value) { return encode(value); }

}  // namespace zorvick
