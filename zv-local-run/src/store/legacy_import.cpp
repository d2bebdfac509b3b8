// Reads an older helper's key-value table read-only and copies its folder records into this
// store without ever replacing a record this helper already has.

#include "store/legacy_import.h"

#include <sqlite3.h>

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "unicode/text.h"
#include "store/sqlite.h"

namespace legacy_import {

namespace {

constexpr std::string_view kDefaultSubdir = "Library/Application Support/com.quovanta.cloud/helper";
constexpr std::string_view kStateFile = "helper.sqlite3";
constexpr std::string_view kMarkerPrefix = "legacy_import.done:";
constexpr std::string_view kCopiedPrefixes[] = {"local_exec.workdir.", "sync_folder_path:"};

bool copied_key(std::string_view key) {
  for (std::string_view prefix : kCopiedPrefixes) {
    if (key.starts_with(prefix)) return true;
  }
  return false;
}

// Components as written, with empty ones ("//", a trailing "/") and "." after the first
// component dropped; ".." stays as it is.
std::vector<std::string> lexical_components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const std::filesystem::path& part : p) {
    std::string s = part.string();
    if (s.empty()) continue;
    if (s == "." && !out.empty()) continue;
    out.push_back(std::move(s));
  }
  return out;
}

struct LegacyRow {
  std::string key;
  std::string value;
};

// Every readable folder record of the older file. A row that is not text is skipped, and a
// failure partway through keeps the rows read so far: a damaged tail must not lose the rest.
store::Result<std::vector<LegacyRow>> read_folder_rows(const std::filesystem::path& file) {
  auto db = sqlite::Connection::open(sqlite::file_name(file),
                                     SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!db) return std::unexpected(store::StoreError{std::move(db.error().message)});
  auto stmt = db->prepare("SELECT key, value FROM kv");
  if (!stmt) return std::unexpected(store::StoreError{std::move(stmt.error().message)});
  std::vector<LegacyRow> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    std::optional<std::string> key = stmt->text(0);
    std::optional<std::string> value = stmt->text(1);
    if (!key || !value || !copied_key(*key)) continue;
    rows.push_back(LegacyRow{std::move(*key), std::move(*value)});
  }
  return rows;
}

// The C calls would stop at a NUL and look at another folder than the one named.
bool holds_nul(const std::filesystem::path& p) { return p.native().find('\0') != std::string::npos; }

}  // namespace

std::vector<std::filesystem::path> default_legacy_dirs(std::string_view platform,
                                                       const std::filesystem::path& home,
                                                       const std::filesystem::path& data_dir) {
  if (platform != "macos" || home.empty()) return {};
  std::filesystem::path dir = home / kDefaultSubdir;
  if (same_dir(dir, data_dir)) return {};
  return {dir};
}

bool same_dir(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (holds_nul(a) || holds_nul(b)) return lexical_components(a) == lexical_components(b);
  std::error_code ea;
  std::error_code eb;
  std::filesystem::path ca = std::filesystem::canonical(a, ea);
  std::filesystem::path cb = std::filesystem::canonical(b, eb);
  if (!ea && !eb) return ca == cb;
  return lexical_components(a) == lexical_components(b);
}

store::Result<std::uint64_t> import_folder_records(store::SharedStore& shared,
                                                   const std::filesystem::path& dir) {
  if (holds_nul(dir)) {
    return std::unexpected(store::StoreError{store::io_error_kind(std::make_error_code(std::errc::invalid_argument))});
  }
  std::filesystem::path file = dir / kStateFile;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return 0;

  std::string marker(kMarkerPrefix);
  marker += unicode::utf8_lossy(dir.string());
  {
    auto guard = shared.lock();
    auto done = guard->get<bool>(marker);
    if (!done) return std::unexpected(std::move(done.error()));
    if (done->value_or(false)) return 0;
  }

  // Read without the handle's lock: the older file is not ours and may be slow.
  auto rows = read_folder_rows(file);
  if (!rows) return std::unexpected(std::move(rows.error()));

  auto guard = shared.lock();
  std::uint64_t copied = 0;
  for (const LegacyRow& row : *rows) {
    auto path = store::Codec<std::string>::decode(row.value);
    if (!path || !path->starts_with('/')) continue;
    // Records this helper already holds always win over the older helper's.
    auto existing = guard->get<std::string>(row.key);
    if (!existing) return std::unexpected(std::move(existing.error()));
    if (existing->has_value()) continue;
    if (auto put = guard->put(row.key, *path); !put) return std::unexpected(std::move(put.error()));
    ++copied;
  }
  if (auto put = guard->put(marker, true); !put) return std::unexpected(std::move(put.error()));
  return copied;
}

}  // namespace legacy_import
