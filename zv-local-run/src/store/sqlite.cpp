// The SQLite connection, statement and transaction owners over the C API; every failure carries
// the engine's message for the connection at the moment it happened.

#include "store/sqlite.h"

#include <sqlite3.h>

#include <utility>

namespace sqlite {

namespace {

Error error_of(sqlite3* db) { return Error{db ? sqlite3_errmsg(db) : "out of memory"}; }

}  // namespace

std::string file_name(const std::filesystem::path& path) {
  std::string name = path.string();
  if (path.is_relative() && name.starts_with("file:")) name.insert(0, "./");
  return name;
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

std::expected<Connection, Error> Connection::open(std::string_view path, int flags) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(Error{"path contains a NUL character"});
  }
  std::string name(path);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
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
    Error err{msg ? msg : sqlite3_errmsg(db_)};
    sqlite3_free(msg);
    return std::unexpected(std::move(err));
  }
  return {};
}

std::expected<Statement, Error> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error_of(db_));
  }
  return Statement(db_, stmt);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

Error Connection::last_error() const { return error_of(db_); }

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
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
  return std::unexpected(error_of(db_));
}

std::expected<void, Error> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

void Statement::reset() { sqlite3_reset(stmt_); }

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::optional<std::string> Statement::text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  int n = sqlite3_column_bytes(stmt_, column);
  if (!p) return std::string();
  return std::string(p, static_cast<std::size_t>(n));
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
  if (db_ && db_->in_transaction()) (void)db_->exec("ROLLBACK");
  db_ = nullptr;
}

std::expected<void, Error> Transaction::commit() {
  auto r = db_->exec("COMMIT");
  rollback_if_open();
  return r;
}

}  // namespace sqlite
