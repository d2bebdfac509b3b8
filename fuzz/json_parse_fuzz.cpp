// Fuzz target for the JSON parser and writer: any input either parses or gives a refusal with
// a sane position, and whatever parses writes back to text that parses to the same value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/parse.h"
#include "json/write.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::parse(text);
  if (!v) {
    const json::ParseError& e = v.error();
    if (e.line == 0 || e.column > size || e.message.empty()) __builtin_trap();
    return 0;
  }
  std::string out = json::to_string(*v);
  auto again = json::parse(out);
  if (!again || !(*again == *v)) __builtin_trap();
  if (json::to_string(*again) != out) __builtin_trap();
  return 0;
}
