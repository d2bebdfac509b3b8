// Notification lines and the hooks that send them.

#include "emit.h"

namespace tandrel {

void emit(const rt::Sender<json::Value>& out, std::string_view event, json::Value data) {
  json::Object line;
  line.push_back("event", std::string(event));
  line.push_back("data", std::move(data));
  out.send(std::move(line));
}

std::function<void()> auth_required_hook(rt::Sender<json::Value> out) {
  return [out = std::move(out)] { emit(out, "auth.required", json::Object{}); };
}

}  // namespace tandrel
