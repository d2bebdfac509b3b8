// Strict argument reading and character clipping for the file operations.
#include "local_exec/fileops/op_args.h"

#include "unicode/text.h"

namespace exec {

std::expected<std::string, local_exec::OpError> arg_required(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  if (v == nullptr || !v->is_string()) {
    return std::unexpected(local_exec::OpError{"protocol", "缺少 " + std::string(key)});
  }
  return v->as_string();
}

std::string arg_text(const json::Value& args, std::string_view key, std::string_view dflt) {
  const json::Value* v = args.find(key);
  if (v == nullptr || !v->is_string()) return std::string(dflt);
  return v->as_string();
}

bool arg_flag(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

std::uint64_t arg_count(const json::Value& args, std::string_view key, std::uint64_t dflt) {
  const json::Value* v = args.find(key);
  if (v == nullptr || !v->is_u64()) return dflt;
  return v->as_u64();
}

std::uint64_t char_count(std::string_view text) {
  std::uint64_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string truncation_note(std::uint64_t total_chars) {
  return "\n…（已截断，共 " + std::to_string(total_chars) + " 字符）";
}

std::pair<std::string, bool> clip(std::string text, std::uint64_t max_chars) {
  const std::uint64_t total = char_count(text);
  if (total <= max_chars) return {std::move(text), false};
  std::string out(unicode::utf8_prefix(text, max_chars));
  out += truncation_note(total);
  return {std::move(out), true};
}

std::string path_text(const std::filesystem::path& p) { return unicode::utf8_lossy(p.native()); }

}  // namespace exec
