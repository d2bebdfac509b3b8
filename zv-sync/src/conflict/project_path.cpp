// The project path checks, in their fixed order.

#include "conflict/project_path.h"

namespace conflict {
namespace {

// True when the UTF-8 text holds a C0 control, DEL or a C1 control (U+0080..U+009F, which
// UTF-8 writes as 0xC2 0x80..0x9F).
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7f) return true;
    if (b == 0xc2 && i + 1 < s.size()) {
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return true;
    }
  }
  return false;
}

}  // namespace

std::expected<void, ProjectPathError> validate_project_path(std::string_view path) {
  if (path.empty()) return std::unexpected(ProjectPathError::Empty);
  if (path.size() > kMaxProjectPathBytes) return std::unexpected(ProjectPathError::TooLong);
  if (path.front() == '/') return std::unexpected(ProjectPathError::Absolute);
  if (path.find('\\') != std::string_view::npos) return std::unexpected(ProjectPathError::Backslash);
  if (has_control(path)) return std::unexpected(ProjectPathError::ControlCharacter);
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view seg = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return std::unexpected(ProjectPathError::BadSegment);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

}  // namespace conflict
