// os-release reading. Values may be quoted with single or double quotes, with backslash
// escapes inside double quotes.

#include "platform/os_info.h"

#include <sstream>

#include "posix/whole_file.h"
#include "unicode/text.h"

namespace platform {

namespace {

std::string unquote(std::string_view v) {
  // Quotes come off only as a matching pair, and the size test keeps a lone quote from counting as
  // both ends.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    char q = v.front();
    v = v.substr(1, v.size() - 2);
    if (q == '\'') return std::string(v);
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      // Skips the backslash and keeps what follows, so a\"b becomes a"b. A backslash at the very
      // end has nothing to escape and stays.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

}  // namespace

std::optional<OsInfo> parse_os_release(std::string_view raw) {
  std::string text = unicode::utf8_lossy(raw);
  std::string name, version;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The first '=' splits the line, so a value may contain more of them.
    auto eq = line.find('=');
    if (eq == std::string::npos || line.starts_with('#')) continue;
    std::string_view key(line.data(), eq);
    std::string value = unquote(unicode::trim(std::string_view(line).substr(eq + 1)));
    // A repeated key overwrites the earlier one, so the last line wins.
    if (key == "NAME") name = value;
    if (key == "VERSION_ID") version = value;
  }
  std::string_view v = unicode::trim(version);
  // The version is required while the name has a fallback: an empty or blank VERSION_ID gives no
  // result at all.
  if (v.empty()) return std::nullopt;
  std::string_view n = unicode::trim(name);
  return OsInfo{n.empty() ? "Linux" : std::string(n), std::string(unicode::utf8_prefix(v, 32))};
}

std::optional<OsInfo> os_info() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    auto text = posix::read_whole(path);
    if (!text) continue;
    return parse_os_release(*text);
  }
  return std::nullopt;
}

}  // namespace platform
