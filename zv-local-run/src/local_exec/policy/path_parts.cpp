// Component-wise path comparison for the policy's roots and sensitive locations.

#include "local_exec/policy/path_parts.h"

#include "unicode/text.h"

namespace policy {

// Turns paths into lists of components from their text alone, without asking the file system, and
// compares those lists. Both comparisons go through `components`, so they agree on repeated
// slashes and dots. Since ".." stays as it is, "/a/../b" and "/b" are different paths here.
std::vector<std::string> components(const std::filesystem::path& p) {
  const std::string& s = p.native();
  std::vector<std::string> out;
  std::size_t i = 0;
  if (!s.empty() && s[0] == '/') {
    out.emplace_back("/");
    while (i < s.size() && s[i] == '/') ++i;
  }
  while (i < s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string part = s.substr(i, j - i);
    if (!part.empty() && !(part == "." && !out.empty())) out.push_back(std::move(part));
    i = j + 1;
  }
  return out;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

bool path_starts_with(const std::filesystem::path& p, const std::filesystem::path& prefix) {
  auto pc = components(p);
  auto rc = components(prefix);
  // A longer prefix cannot match, and this test keeps `pc[i]` in range below.
  if (rc.size() > pc.size()) return false;
  for (std::size_t i = 0; i < rc.size(); ++i) {
    if (pc[i] != rc[i]) return false;
  }
  return true;
}

std::string display(const std::filesystem::path& p) { return unicode::utf8_lossy(p.native()); }

std::filesystem::path join_rel(const std::filesystem::path& base, std::string_view rel) {
  std::filesystem::path out = base;
  std::size_t i = 0;
  while (i <= rel.size()) {
    std::size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    // Parts are added one by one because `/=` with an absolute path would replace the base: "/x/y"
    // on "/b" gives "/b/x/y".
    if (j > i) out /= std::string(rel.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace policy
