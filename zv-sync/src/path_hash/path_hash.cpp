// Folder path normalisation (utf8proc's NFC) and hashing.

#include "path_hash/path_hash.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

#include "digest/sha256.h"
#include "unicode/text.h"

namespace path_hash {
namespace {

// Hashes a folder path so that different spellings of the same path agree. local_path_hash
// resolves the path on disk, normalize composes the Unicode and drops trailing slashes, and the
// result goes to SHA-256. Only local_path_hash needs the folder to exist; the other functions work
// on text alone.
std::string nfc(std::string_view s) {
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()), &out,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return std::string(s);  // not UTF-8: nothing to normalise
  // utf8proc_map allocates the result with malloc and leaves it to the caller, so it must go back
  // through free, even if building the string throws.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

bool is_drive_root(std::string_view s) { return s.size() == 3 && s[1] == ':' && s[2] == '/'; }

}  // namespace

std::string normalize(std::string_view path, NormalizeMode) {
  std::string s = nfc(path);
  // Roots return before the stripping loop, which would turn "C:/" into "C:". The loop stops at
  // one character, so "//" becomes "/".
  if (s == "/" || is_drive_root(s)) return s;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string normalized_hash(std::string_view path, NormalizeMode mode) {
  return zv_sync::sha256_hex(normalize(path, mode));
}

std::expected<std::string, std::error_code> local_path_hash(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(ec);
  const std::string& text = canonical.native();
  // nfc would pass malformed bytes through unchanged, so they have to be refused before hashing.
  if (!unicode::is_utf8(text)) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  return normalized_hash(text, NormalizeMode::Nfc);
}

}  // namespace path_hash
