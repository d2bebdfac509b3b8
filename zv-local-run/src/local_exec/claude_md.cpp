// Reading the user's instructions file for the hello.

#include "local_exec/claude_md.h"

#include "posix/regular_file.h"
#include "unicode/text.h"

namespace fs = std::filesystem;

namespace claude_md {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool regular_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

}  // namespace

std::optional<UserClaudeMd> read_user_claude_md(const fs::path& home, std::size_t limit) {
  fs::path path = home / ".claude" / "CLAUDE.md";
  if (!regular_no_follow(path)) return std::nullopt;
  std::error_code ec;
  fs::path canon = fs::canonical(path, ec);
  if (ec || canon.filename() != "CLAUDE.md" || !regular_no_follow(canon)) return std::nullopt;

  // The descriptor decides: a FIFO or link put there since the look is neither waited on nor read.
  auto file = posix::open_regular(canon);
  if (!file) return std::nullopt;
  auto read = posix::read_prefix(*file, limit + 1);
  if (!read) return std::nullopt;
  std::string bytes = std::move(*read);
  const std::size_t got = bytes.size();

  UserClaudeMd out;
  out.truncated = got > limit;
  if (out.truncated) bytes.resize(limit);
  out.text = unicode::utf8_lossy(bytes);
  if (out.truncated) {
    while (out.text.ends_with(kReplacement)) out.text.resize(out.text.size() - kReplacement.size());
    while (out.text.size() > limit) {
      std::size_t i = out.text.size() - 1;
      while (i > 0 && (static_cast<unsigned char>(out.text[i]) & 0xC0) == 0x80) --i;
      out.text.resize(i);
    }
  }
  return out;
}

}  // namespace claude_md
