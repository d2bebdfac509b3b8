// The SQLite connection, statement and transaction owners over the C API; every failure carries
// the engine's message for the connection at the moment it happened.

#include "store/sqlite.h"

#include <sqlite3.h>

#include <string>
#include <unordered_map>
#include <utility>

namespace sqlite {

namespace {

// Wraps SQLite connections, prepared statements and transactions in owners that free their handles
// on destruction and report failures as values. A connection opens the file, runs plain SQL and
// hands out statements, which the caller binds, steps and reads by column. Statements from
// `prepare_cached` share the connection's cache: each leaves it while in use and returns through
// `release`. A transaction guard only points at its connection, so that connection must neither
// move nor die while the guard is active. Error text is read from the connection, so it has to be
// copied before another call on that connection replaces it.
Error error_of(sqlite3* db) { return Error{db ? sqlite3_errmsg(db) : "out of memory"}; }

}  // namespace

std::string file_name(const std::filesystem::path& path) {
  std::string name = path.string();
  if (path.is_relative() && name.starts_with("file:")) name.insert(0, "./");
  return name;
}

// Compiled statements kept for their text, while none of them is in use.
struct StatementCache {
  // Owns the handles in it. A statement handed out is erased from here first, so one handle never
  // has two users.
  std::unordered_map<std::string, sqlite3_stmt*> idle;
  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { clear(); }
  void clear() {
    for (auto& [text, stmt] : idle) sqlite3_finalize(stmt);
    idle.clear();
  }
};

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_shared<StatementCache>()) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

// Kept statements are finalized first; one still in use finalizes when it goes, and the
// engine closes the connection then.
void Connection::close() {
  // Statements still in use share the cache, so dropping this pointer alone might not finalize the
  // idle ones.
  if (cache_) cache_->clear();
  cache_.reset();
  if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
}

std::expected<Connection, Error> Connection::open(std::string_view path, int flags) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(Error{"path contains a NUL character"});
  }
  std::string name(path);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still yield a handle, which holds the message and must be closed: copy
    // first, then close.
    Error err = error_of(db);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(err));
  }
  // Asked for read-write, the engine quietly falls back to read-only on a file it may not
  // write; every later write would then fail (or be acknowledged by a caller that ignores it).
  if ((flags & SQLITE_OPEN_READWRITE) != 0 && sqlite3_db_readonly(db, "main") == 1) {
    sqlite3_close_v2(db);
    return std::unexpected(Error{sqlite3_errstr(SQLITE_READONLY)});
  }
  // Extended codes keep "disk I/O error" and friends distinguishable in the messages.
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

std::expected<void, Error> Connection::exec(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    // The message is copied before its buffer is freed; freeing a null pointer does nothing.
    Error err{msg ? msg : sqlite3_errmsg(db_)};
    sqlite3_free(msg);
    return std::unexpected(std::move(err));
  }
  return {};
}

std::expected<Statement, Error> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in the text is compiled; with no tail pointer passed, whatever
  // follows it is ignored.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error_of(db_));
  }
  return Statement(db_, stmt);
}

std::expected<Statement, Error> Connection::prepare_cached(std::string_view sql) {
  if (cache_) {
    if (auto kept = cache_->idle.find(std::string(sql)); kept != cache_->idle.end()) {
      Statement out(db_, kept->second);
      // The text is taken before the erase destroys the map node; `release` needs it to file the
      // statement again.
      out.key_ = std::move(kept->first);
      cache_->idle.erase(kept);
      out.home_ = cache_;
      return out;
    }
  }
  auto fresh = prepare(sql);
  if (!fresh) return fresh;
  // Having a home is what makes `release` keep a statement; those from plain `prepare` have none
  // and are finalized.
  fresh->home_ = cache_;
  fresh->key_ = std::string(sql);
  return fresh;
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

Error Connection::last_error() const { return error_of(db_); }

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      home_(std::move(other.home_)),
      key_(std::move(other.key_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The handle held so far goes back or is finalized before its fields are overwritten.
    release();
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    home_ = std::move(other.home_);
    key_ = std::move(other.key_);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  // Emptying the handle first makes a second call, or one on a moved-from statement, do nothing.
  sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  if (!stmt) return;
  std::shared_ptr<StatementCache> home = std::move(home_);
  // A connection that closed has let its cache go: the statement is finalized then.
  if (home && home.use_count() > 1) {
    // Resetting ends the execution, so an idle statement holds no read open; it keeps bindings,
    // hence the separate clearing.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    // With two statements live for one text, the first to return is kept; the second finds the key
    // taken and is finalized below.
    if (home->idle.emplace(std::move(key_), stmt).second) return;
  }
  sqlite3_finalize(stmt);
}

std::expected<void, Error> Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT: the engine copies the bytes, so the caller's buffer may go away.
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_));
  return {};
}

std::expected<void, Error> Statement::bind(int index, std::int64_t number) {
  int rc = sqlite3_bind_int64(stmt_, index, number);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_));
  return {};
}

std::expected<bool, Error> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Anything but a row or completion lands here, including a lock that outlasted the busy timeout.
  return std::unexpected(error_of(db_));
}

std::expected<void, Error> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

// The result is ignored because it repeats the failure of the last step, which `step` already
// reported.
void Statement::reset() { sqlite3_reset(stmt_); }

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::optional<std::string> Statement::text(int column) const {
  std::optional<std::string_view> view = text_view(column);
  if (!view) return std::nullopt;
  return std::string(*view);
}

std::optional<std::string_view> Statement::text_view(int column) const {
  // The type is checked before the read, since reading may convert the value: an integer 12 gives
  // nullopt, not "12".
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Asked after the text call, so the count is that of the UTF-8 bytes; embedded NULs are kept.
  int n = sqlite3_column_bytes(stmt_, column);
  if (!p) return std::string_view();
  return std::string_view(p, static_cast<std::size_t>(n));
}

std::optional<std::int64_t> Statement::int64(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(stmt_, column);
}

std::expected<Transaction, Error> Transaction::begin(Connection& db, const char* begin_sql) {
  auto r = db.exec(begin_sql);
  if (!r) return std::unexpected(std::move(r.error()));
  return Transaction(&db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() { rollback_if_open(); }

void Transaction::rollback_if_open() {
  // Some failures make the engine roll back by itself; the check avoids a ROLLBACK with no
  // transaction open.
  if (db_ && db_->in_transaction()) (void)db_->exec("ROLLBACK");
  db_ = nullptr;
}

std::expected<void, Error> Transaction::commit() {
  auto r = db_->exec("COMMIT");
  // The result already holds its own copy of the message, so the ROLLBACK cannot replace it. This
  // also clears the pointer, even on success, so `commit` may be called only once.
  rollback_if_open();
  return r;
}

}  // namespace sqlite
