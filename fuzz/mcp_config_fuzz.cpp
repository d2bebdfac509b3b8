// Fuzz target for the MCP configuration reader as the scan and the bridge use it: the first
// line is a JSON Pointer, the rest the file. Whatever reads gives summaries that name no more
// keys than the entry has, and canonical JSON that reads back to the same value and is the same
// for the value it reads back to.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/parse.h"
#include "unicode/text.h"
#include "zv_discovery/digest.h"
#include "zv_discovery/json_file.h"
#include "zv_discovery/mcp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = input.find('\n');
  const std::string_view pointer = nl == std::string_view::npos ? std::string_view() : input.substr(0, nl);
  const std::string_view file = nl == std::string_view::npos ? input : input.substr(nl + 1);
  if (!unicode::is_utf8(file)) return 0;
  auto doc = json::parse(file);
  if (!doc) return 0;
  const json::Value* target = zv_discovery::pointer_lookup(*doc, pointer);
  if (target == nullptr || !target->is_object()) return 0;
  for (const auto& [name, config] : target->as_object()) {
    (void)zv_discovery::escape_token(name);
    if (!config.is_object()) continue;
    const auto summary = zv_discovery::mcp::summarize(config);
    const json::Value* env = config.find("env");
    const json::Value* headers = config.find("headers");
    auto count = [](const auto& keys) { return keys ? keys->size() : 0; };
    if (count(summary.summary.env_keys) > (env && env->is_object() ? env->as_object().size() : 0)) __builtin_trap();
    if (count(summary.summary.header_keys) > (headers && headers->is_object() ? headers->as_object().size() : 0)) {
      __builtin_trap();
    }
    const std::string canonical = zv_discovery::digest::canonical_json(config);
    auto back = json::parse(canonical);
    if (!back || zv_discovery::digest::canonical_json(*back) != canonical) __builtin_trap();
  }
  return 0;
}
