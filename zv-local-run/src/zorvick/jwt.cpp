// The "sub" of a token's payload, read from its strict base64url text.

#include "zorvick/jwt.h"

#include "encoding/base64.h"
#include "json/parse.h"

namespace zorvick {

std::optional<std::string> jwt_sub(std::string_view token) {
  auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(dot + 1);
  payload = payload.substr(0, payload.find('.'));
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  auto bytes = base64url_decode(payload);
  if (!bytes) return std::nullopt;
  auto v = json::parse(*bytes);
  if (!v) return std::nullopt;
  const json::Value* sub = v->find("sub");
  if (!sub || !sub->is_string()) return std::nullopt;
  return sub->as_string();
}

}  // namespace zorvick
