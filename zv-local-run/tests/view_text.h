// Compact JSON text of a written view, so tests compare exactly what the desktop receives.
#pragma once

#include <string>

#include "json/value.h"

namespace view_test {

// Renders a json::Value as text without whitespace, adding to a single string all the way down.
// text() creates that string, append() picks a form by kind and calls itself for array elements
// and object members, and append_string() quotes both string values and member keys. Members come
// out in the order the object yields them.
inline void append(std::string& out, const json::Value& v);

inline void append_string(std::string& out, const std::string& s) {
  out += '"';
  // The backslash goes out before the character it protects: a"b becomes "a\"b".
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

inline void append(std::string& out, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: out += "null"; break;
    case json::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case json::Kind::U64: out += std::to_string(v.as_u64()); break;
    case json::Kind::I64: out += std::to_string(v.as_i64()); break;
    // std::to_string prints six decimals, so 1.5 is written as 1.500000.
    case json::Kind::F64: out += std::to_string(v.as_f64()); break;
    case json::Kind::String: append_string(out, v.as_string()); break;
    case json::Kind::Array: {
      out += '[';
      bool first = true;
      for (const json::Value& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        append(out, e);
      }
      out += ']';
      break;
    }
    case json::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out += ',';
        first = false;
        append_string(out, k);
        out += ':';
        append(out, e);
      }
      out += '}';
      break;
    }
  }
}

inline std::string text(const json::Value& v) {
  std::string out;
  append(out, v);
  return out;
}

}  // namespace view_test
