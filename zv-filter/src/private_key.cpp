// Searching a file's head for a PEM private-key armour line.

#include "private_key.h"

namespace zv_filter {
namespace {

constexpr std::string_view kOpener = "-----BEGIN ";
constexpr std::string_view kLabel = "PRIVATE KEY-----";

bool is_word_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

bool has_private_key_marker(std::string_view head) {
  if (head.size() > kHeadBytes) head = head.substr(0, kHeadBytes);
  std::size_t from = 0;
  while (true) {
    const std::size_t at = head.find(kOpener, from);
    if (at == std::string_view::npos) return false;
    const std::string_view rest = head.substr(at + kOpener.size());
    if (rest.starts_with(kLabel)) return true;
    std::size_t w = 0;
    while (w < rest.size() && is_word_char(rest[w])) ++w;
    if (w > 0 && w < rest.size() && rest[w] == ' ' && rest.substr(w + 1).starts_with(kLabel)) return true;
    from = at + kOpener.size();
  }
}

}  // namespace zv_filter
