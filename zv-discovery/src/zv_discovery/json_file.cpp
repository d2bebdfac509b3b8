// Whole-file reads, forgiving JSON files and JSON Pointers for the discovery parsers.

#include "zv_discovery/json_file.h"

#include <iterator>
#include <system_error>

#include "json/parse.h"
#include "posix/regular_file.h"
#include "unicode/text.h"

namespace zv_discovery {

// Gives the discovery code file access and JSON navigation in which failure is an ordinary result:
// false, nothing or a null pointer. read_json_file builds on read_file and adds the UTF-8 and JSON
// checks, and pointer_lookup then walks the parsed document. The type checks use the error_code
// overloads, so a missing path does not throw.
bool is_dir(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

bool is_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t limit,
                                     const std::optional<std::filesystem::path>& within) {
  auto file = posix::open_regular(path, posix::FinalLink::Follow);
  // The folder check works on the open descriptor, not the path, so it judges the very file whose
  // bytes are read next, even if the path is relinked meanwhile.
  if (!file || (within && !posix::lies_within(file->fd.get(), *within))) return std::nullopt;
  auto bytes = posix::read_bounded(*file, limit);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<json::Value> read_json_file(const std::filesystem::path& path,
                                          const std::optional<std::filesystem::path>& within) {
  auto bytes = read_file(path, config_bytes(within), within);
  if (!bytes || !unicode::is_utf8(*bytes)) return std::nullopt;
  auto doc = json::parse(*bytes);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// The result points into doc, so it is valid only while doc lives unchanged; null means that some
// step did not resolve.
const json::Value* pointer_lookup(const json::Value& doc, std::string_view pointer) {
  if (pointer.empty()) return &doc;
  if (pointer[0] != '/') return nullptr;
  const json::Value* at = &doc;
  // Each round starts at a "/" and takes one token. A trailing slash therefore gives one more,
  // empty token: "/a/" looks up "a" and then the member named "".
  while (!pointer.empty()) {
    pointer.remove_prefix(1);
    std::size_t end = pointer.find('/');
    std::string_view raw = pointer.substr(0, end);
    pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
    std::string token;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Both escapes are decoded in one pass, so "~01" becomes "~1" and is not decoded again to
      // "/". A "~" before anything else refuses the pointer.
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        token.push_back(raw[i + 1] == '0' ? '~' : '/');
        ++i;
      } else if (raw[i] == '~') {
        return nullptr;
      } else {
        token.push_back(raw[i]);
      }
    }
    if (const json::Object* o = at->if_object()) {
      at = o->find(token);
    } else if (const json::Array* a = at->if_array()) {
      // An index is plain decimal without leading zeros: "0" and "10" pass, "01" and "-" do not.
      // At most 18 digits keeps std::stoull from overflowing and throwing.
      if (token.empty() || (token.size() > 1 && token[0] == '0') ||
          token.find_first_not_of("0123456789") != std::string::npos || token.size() > 18)
        return nullptr;
      std::size_t index = std::stoull(token);
      at = index < a->size() ? &(*a)[index] : nullptr;
    } else {
      return nullptr;
    }
    if (!at) return nullptr;
  }
  return at;
}

std::string escape_token(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  // Going by source character means an added "~" is never escaped again: "a/b~c" becomes
  // "a~1b~0c".
  for (char c : name) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out.push_back(c);
  }
  return out;
}

}  // namespace zv_discovery
