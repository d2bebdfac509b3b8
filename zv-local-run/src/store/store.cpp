// Opening the state file (permissions, journal, schema) and the key-value half of the store:
// get, put, remove and prefix listing of JSON values under string keys.

#include "store/store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "logging/log.h"
#include "store/store_state.h"
#include "unicode/text.h"

namespace store {

namespace {

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// Created when missing, never altered. The third table keeps, per run, the highest outbox
// number ever acknowledged, so numbering survives the deletion of every row of a run. The fourth
// holds each synced folder's base, a row per path: a change of a few paths writes a few rows,
// whatever the size of the folder.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS kv(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS local_event_outbox("
    "run_id TEXT NOT NULL, local_seq INTEGER NOT NULL, session_id TEXT NOT NULL, "
    "envelope TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'pending', "
    "created_ms INTEGER NOT NULL, PRIMARY KEY(run_id, local_seq));"
    "CREATE TABLE IF NOT EXISTS local_event_outbox_acked("
    "run_id TEXT PRIMARY KEY, max_seq INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS sync_base_entry("
    "folder TEXT NOT NULL, path TEXT NOT NULL, content TEXT NOT NULL, PRIMARY KEY(folder, path)) WITHOUT ROWID;";

// Every push first asks whether its run has reclaimed rows: this partial index answers that
// from the reclaimed rows alone, where the primary key would read every row of the run, pending
// ones included, which made each push slower as a run's backlog grew. Pending rows never enter
// it. Only speed depends on it, so a file that cannot take it now (locked by another process,
// read-only) still opens, and the next open tries again.
constexpr const char* kIndexes =
    "CREATE INDEX IF NOT EXISTS local_event_outbox_reclaimed ON local_event_outbox(run_id) "
    "WHERE status='reclaimed';";

Result<void> create_schema(sqlite::Connection& db) {
  if (auto r = db.exec(kSchema); !r) return std::unexpected(to_store_error(std::move(r.error())));
  if (auto r = db.exec(kIndexes); !r) {
    logging::warn("store", "outbox index not created: " + to_store_error(std::move(r.error())).display());
  }
  return {};
}

// Asks for a write-ahead log; answers the journal mode in force after it, lower-case.
Result<std::string> ask_for_wal(sqlite::Connection& db) {
  auto stmt = db.prepare("PRAGMA journal_mode=WAL");
  if (!stmt) return std::unexpected(to_store_error(std::move(stmt.error())));
  auto row = stmt->step();
  if (!row) return std::unexpected(to_store_error(std::move(row.error())));
  std::optional<std::string> mode = *row ? stmt->text(0) : std::nullopt;
  return mode.value_or("");
}

StoreError os_error(std::error_code ec) { return StoreError{io_error_kind(ec)}; }

// A path the C calls would cut short at its first NUL, naming another file than the one given.
bool holds_nul(const std::filesystem::path& p) { return p.native().find('\0') != std::string::npos; }

const std::error_code kInvalidPath = std::make_error_code(std::errc::invalid_argument);

// Best effort: a file whose mode cannot be changed (not ours, read-only mount) still opens.
void make_private_file(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::permissions(p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);
}

}  // namespace

Store::Store(std::unique_ptr<State> state) : state_(std::move(state)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

SharedStore::~SharedStore() {
  rt::Runtime* runtime = rt::Runtime::current_if_any();
  if (runtime == nullptr || !runtime->io().get_executor().running_in_this_thread()) return;
  boost::asio::post(runtime->blocking(), [closing = std::move(store_)] {});
}

Result<Store> Store::open(const std::filesystem::path& path) {
  if (holds_nul(path)) return std::unexpected(os_error(kInvalidPath));
  std::error_code ec;
  std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(os_error(ec));
    std::filesystem::permissions(parent, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    if (ec) return std::unexpected(os_error(ec));
  }

  auto db = sqlite::Connection::open(sqlite::file_name(path), kOpenFlags);
  if (!db) return std::unexpected(to_store_error(std::move(db.error())));

  // The wait for a lock comes first: asking for the journal mode reads the file, and a helper
  // that starts while the one before it still closes the file would otherwise fail at once
  // ("database is locked") instead of waiting the few milliseconds the other needs.
  if (auto r = db->exec("PRAGMA busy_timeout=5000"); !r) return std::unexpected(to_store_error(std::move(r.error())));
  // The journal mode answers with the mode in force; a file that stays in another mode is
  // accepted. FULL synchronous makes every commit reach the disk before the call returns, so
  // an acknowledged write survives a crash of the machine, not only of the process (deferred
  // commits wait for the next sync; see `Commit`). A page cache of up to 16 MiB keeps a run's
  // recent events in memory from their write to their upload, which otherwise reads each page
  // back from the file.
  auto mode = ask_for_wal(*db);
  if (!mode) return std::unexpected(std::move(mode.error()));
  for (const char* pragma : {"PRAGMA synchronous=FULL", "PRAGMA cache_size=-16384"}) {
    auto r = db->exec(pragma);
    if (!r) return std::unexpected(to_store_error(std::move(r.error())));
  }
  if (auto r = create_schema(*db); !r) return std::unexpected(std::move(r.error()));

  // The engine's companion files hold the same rows as the state file itself.
  make_private_file(path);
  for (const char* companion : {"-wal", "-shm"}) {
    std::filesystem::path side = path;
    side += companion;
    if (std::filesystem::exists(side, ec)) make_private_file(side);
  }

  auto state = std::make_unique<State>();
  state->db = std::move(*db);
  state->wal = *mode == "wal";
  return Store(std::move(state));
}

Result<Store> Store::memory() {
  auto db = sqlite::Connection::open(":memory:", kOpenFlags);
  if (!db) return std::unexpected(to_store_error(std::move(db.error())));
  if (auto r = create_schema(*db); !r) return std::unexpected(std::move(r.error()));
  auto state = std::make_unique<State>();
  state->db = std::move(*db);
  return Store(std::move(state));
}

Result<bool> Store::with_value_text(
    std::string_view key,
    const std::function<std::optional<std::string>(std::string_view)>& decode) {
  std::lock_guard lock(state_->mutex);
  auto stmt = state_->db.prepare("SELECT value FROM kv WHERE key=?1");
  if (!stmt) return std::unexpected(to_store_error(std::move(stmt.error())));
  if (auto b = stmt->bind(1, key); !b) return std::unexpected(to_store_error(std::move(b.error())));
  auto row = stmt->step();
  if (!row) return std::unexpected(to_store_error(std::move(row.error())));
  if (!*row) return false;
  std::optional<std::string> text = stmt->text(0);
  if (!text) return std::unexpected(StoreError{"stored value is not text"});
  if (!unicode::is_utf8(*text)) return std::unexpected(StoreError{"stored value is not valid UTF-8"});
  if (auto err = decode(*text)) return std::unexpected(StoreError{std::move(*err)});
  return true;
}

Result<void> Store::put_text(std::string_view key, std::string_view json_text) {
  std::lock_guard lock(state_->mutex);
  auto stmt = state_->db.prepare(
      "INSERT INTO kv(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET "
      "value=excluded.value");
  if (!stmt) return std::unexpected(to_store_error(std::move(stmt.error())));
  if (auto b = stmt->bind(1, key); !b) return std::unexpected(to_store_error(std::move(b.error())));
  if (auto b = stmt->bind(2, json_text); !b) {
    return std::unexpected(to_store_error(std::move(b.error())));
  }
  if (auto r = stmt->run(); !r) return std::unexpected(to_store_error(std::move(r.error())));
  return {};
}

Result<void> Store::remove(std::string_view key) {
  std::lock_guard lock(state_->mutex);
  auto stmt = state_->db.prepare("DELETE FROM kv WHERE key=?1");
  if (!stmt) return std::unexpected(to_store_error(std::move(stmt.error())));
  if (auto b = stmt->bind(1, key); !b) return std::unexpected(to_store_error(std::move(b.error())));
  if (auto r = stmt->run(); !r) return std::unexpected(to_store_error(std::move(r.error())));
  return {};
}

Result<std::vector<std::string>> Store::keys_with_prefix(std::string_view prefix) {
  std::lock_guard lock(state_->mutex);
  // substr/length compare characters, so "%" and "_" are never wildcards (unlike LIKE).
  auto stmt = state_->db.prepare(
      "SELECT key FROM kv WHERE substr(key, 1, length(?1)) = ?1 ORDER BY key");
  if (!stmt) return std::unexpected(to_store_error(std::move(stmt.error())));
  if (auto b = stmt->bind(1, prefix); !b) {
    return std::unexpected(to_store_error(std::move(b.error())));
  }
  std::vector<std::string> keys;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(to_store_error(std::move(row.error())));
    if (!*row) break;
    std::optional<std::string> key = stmt->text(0);
    if (!key) return std::unexpected(StoreError{"stored key is not text"});
    keys.push_back(std::move(*key));
  }
  return keys;
}

std::expected<void, std::error_code> ensure_private_dir(const std::filesystem::path& dir) {
  if (holds_nul(dir)) return std::unexpected(kInvalidPath);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

std::string io_error_kind(std::error_code ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    switch (ec.value()) {
      case EACCES:
      case EPERM: return "permission denied";
      case ENOENT: return "entity not found";
      case EEXIST: return "entity already exists";
      case ENOTDIR: return "not a directory";
      case EISDIR: return "is a directory";
      case EROFS: return "read-only filesystem or storage medium";
      case ENOSPC: return "no storage space";
      case EDQUOT: return "filesystem quota exceeded";
      case ELOOP: return "filesystem loop or indirection limit (e.g. symlink loop)";
      case ENAMETOOLONG: return "invalid filename";
      case EINTR: return "operation interrupted";
      case EINVAL: return "invalid input parameter";
      case EBUSY: return "resource busy";
      case ETXTBSY: return "executable file busy";
      case ENOTEMPTY: return "directory not empty";
      case EXDEV: return "cross-device link or rename";
      case EMLINK: return "too many links";
      case EFBIG: return "file too large";
      case ENOMEM: return "out of memory";
      case ESTALE: return "stale network file handle";
      case EAGAIN: return "operation would block";
      case ETIMEDOUT: return "timed out";
      case ENOSYS:
      case ENOTSUP: return "unsupported";
      default: return "uncategorized error";
    }
  }
  // Our texts, never the system's: equal kinds of failure always read the same.
  return "other error";
}

std::int64_t now_ms() {
  using namespace std::chrono;
  auto since = system_clock::now().time_since_epoch();
  // duration_cast truncates toward zero; before the epoch that is still "part below a
  // millisecond dropped" from the whole seconds and nanoseconds.
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs);
  return secs.count() * 1000 + nanos.count() / 1'000'000;
}

Result<void> Store::sync() {
  std::lock_guard lock(state_->mutex);
  if (!state_->wal) return {};
  // Deferred commits are in the write-ahead log, written but not yet flushed; flushing the log
  // brings them to the disk as a synced commit would. A log that is not open holds nothing.
  sqlite3_file* log = nullptr;
  int rc = sqlite3_file_control(state_->db.handle(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &log);
  if (rc == SQLITE_OK && log && log->pMethods) rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
  if (rc != SQLITE_OK) return std::unexpected(StoreError{std::string("sync failed: ") + sqlite3_errstr(rc)});
  return {};
}

}  // namespace store
