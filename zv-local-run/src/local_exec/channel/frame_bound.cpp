// Shortening or replacing an exec channel frame that is longer than the negotiated frame size.

#include "local_exec/channel/frame_bound.h"

#include "json/object_builder.h"
#include "json/parse.h"
#include "json/write.h"
#include "logging/log.h"

namespace channel {

namespace {

// A successful listing ({"files": [...], "truncated"}) says it is cut by its own flag: keep the
// first names that fit. None fitting is no listing at all.
std::optional<std::string> shorter_listing(json::Value frame, std::uint64_t max) {
  const json::Value* ok = frame.find("ok");
  json::Value* files = frame.find("files");
  json::Value* truncated = frame.find("truncated");
  if (!ok || !ok->is_bool() || !ok->as_bool() || !files || !files->is_array() || !truncated || !truncated->is_bool()) {
    return std::nullopt;
  }
  *truncated = json::Value(true);
  json::Array& names = files->as_array();
  std::size_t size = json::to_string(frame).size();
  std::string scratch;
  while (size > max && !names.empty()) {
    scratch.clear();
    json::write(names.back(), scratch);
    names.pop_back();
    size -= scratch.size() + (names.empty() ? 0 : 1);  // the element and the comma before it
  }
  if (names.empty()) return std::nullopt;
  std::string text = json::to_string(frame);
  if (text.size() > max) return std::nullopt;
  return text;
}

std::optional<std::string> too_large_result(const json::Value& frame, std::uint64_t max) {
  const json::Value* duration = frame.find("duration_ms");
  std::string text = json::to_string(
      json::ObjectBuilder(5)
          .add("type", "result")
          .add("request_id", *frame.find("request_id"))
          .add("ok", false)
          .add("error", json::ObjectBuilder(2).add("code", "too_large").add("message", kResultOverFrameLimit).take())
          .add("duration_ms", duration && duration->is_u64() ? *duration : json::Value::u64(0))
          .take());
  if (text.size() > max) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> fit_frame(std::string text, std::uint64_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  const std::size_t bytes = text.size();
  auto parsed = json::parse(text);
  text.clear();
  std::string type;
  if (parsed && parsed->is_object()) {
    const json::Value* t = parsed->find("type");
    if (t && t->is_string()) type = t->as_string();
    const json::Value* id = parsed->find("request_id");
    if (type == "result" && id && id->is_string()) {
      if (auto listing = shorter_listing(*parsed, max_bytes)) return listing;
      if (auto failure = too_large_result(*parsed, max_bytes)) return failure;
    }
  }
  logging::warn("local_exec", "exec frame too large, dropped",
                {{"type", type}, {"bytes", bytes}, {"max_frame_bytes", max_bytes}});
  return std::nullopt;
}

}  // namespace channel
