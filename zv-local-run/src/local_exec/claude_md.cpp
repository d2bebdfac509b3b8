// Reading ~/.claude/CLAUDE.md: a regular file only (no final symbolic link), at most the
// limit, cut back to whole characters when the limit fell inside one.

#include "local_exec/claude_md.h"

#include <fstream>
#include <system_error>

#include "unicode/text.h"

namespace claude_md {

std::optional<std::pair<std::string, bool>> read_user_claude_md(const std::filesystem::path& home, std::size_t limit) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path path = home / ".claude" / "CLAUDE.md";
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
  const fs::path canon = fs::canonical(path, ec);
  if (ec || canon.filename() != "CLAUDE.md" || !fs::is_regular_file(fs::symlink_status(canon, ec))) return std::nullopt;
  std::ifstream in(canon, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(limit + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  const bool truncated = bytes.size() > limit;
  if (truncated) bytes.resize(limit);
  std::string text = unicode::utf8_lossy(bytes);
  if (truncated) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    while (text.ends_with(kReplacement)) text.resize(text.size() - kReplacement.size());
    while (text.size() > limit) {
      std::size_t cut = text.size() - 1;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      text.resize(cut);
    }
  }
  return std::make_pair(std::move(text), truncated);
}

}  // namespace claude_md
