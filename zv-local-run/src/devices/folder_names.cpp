// Display names and exclusion merging of sync folders.

#include "devices/folder_names.h"

#include <string_view>
#include <unordered_set>

#include "unicode/text.h"

namespace devices {

std::optional<std::string> display_name(const std::filesystem::path& path) {
  // Components as the path names them: empty pieces and "." say nothing about the last name.
  const std::string& text = path.native();
  std::string_view last;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '/') continue;
    std::string_view piece(text.data() + start, i - start);
    if (!piece.empty() && piece != ".") last = piece;
    start = i + 1;
  }
  if (last.empty() || last == "..") return std::nullopt;
  std::string name = unicode::utf8_lossy(last);
  return std::string(unicode::utf8_prefix(name, 128));
}

std::vector<std::string> merge_excludes(const std::vector<std::string>& first,
                                        const std::vector<std::string>& second) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const auto* list : {&first, &second}) {
    for (const std::string& e : *list) {
      if (seen.insert(e).second) out.push_back(e);
    }
  }
  return out;
}

}  // namespace devices
