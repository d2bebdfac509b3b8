// A thin owner of SQLite's C handles: one connection, prepared statements that take values only
// as bound parameters, and a transaction guard that rolls back what was not committed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <memory>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace sqlite {

// The engine's own message for a failure; nothing is added to it.
struct Error {
  std::string message;
};

class Statement;
struct StatementCache;

// The name under which the engine opens `path` as a plain file. The engine may read names that
// begin with "file:" as URIs with query options; a relative path of that form is anchored with
// "./" so that it always names a file on disk.
std::string file_name(const std::filesystem::path& path);

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // `flags` are SQLite's open flags (SQLITE_OPEN_*). A path holding a NUL cannot reach the
  // engine and fails here; so does a file asked for read-write that could only be read.
  static std::expected<Connection, Error> open(std::string_view path, int flags);

  // Runs fixed SQL text (schema, pragmas, transaction control), possibly several statements;
  // rows are stepped over. Never pass text built from values: bind them in a Statement.
  std::expected<void, Error> exec(const char* sql);

  std::expected<Statement, Error> prepare(std::string_view sql);
  // The same, but the compiled statement is kept when the returned one goes (reset, its
  // bindings cleared) and handed out again for the same text: for statements run again and
  // again, whose compiling costs more than running them. A text whose kept statement is in use
  // gets a fresh one.
  std::expected<Statement, Error> prepare_cached(std::string_view sql);

  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // True while an explicit transaction is open (a failed COMMIT can leave one open).
  bool in_transaction() const;
  Error last_error() const;

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db);
  void close();
  sqlite3* db_ = nullptr;
  // Shared with the statements handed out from it, which come back to it when they go.
  std::shared_ptr<StatementCache> cache_;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as ?1, ?2 in the SQL.
  std::expected<void, Error> bind(int index, std::string_view text);
  std::expected<void, Error> bind(int index, std::int64_t number);

  // True when a row is ready to read, false when the statement has finished.
  std::expected<bool, Error> step();
  // Steps to the end, for statements whose rows are not read.
  std::expected<void, Error> run();
  // Makes a stepped statement ready to be bound and run again; bindings are kept.
  void reset();

  // Column readers for the current row. A column of another storage class than asked for is
  // refused (nullopt) rather than converted, so a listing can fail on a foreign row.
  bool is_null(int column) const;
  std::optional<std::string> text(int column) const;
  // The text in the statement's own memory, valid until the next step, reset or column read.
  std::optional<std::string_view> text_view(int column) const;
  std::optional<std::int64_t> int64(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  void release();
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<StatementCache> home_;  // where a cached statement goes back to
  std::string key_;                       // its text there
};

// BEGIN on construction through `begin`; `commit` ends it. A guard that is destroyed while the
// connection still has a transaction open rolls it back, so an early return never leaves one.
class Transaction {
 public:
  static std::expected<Transaction, Error> begin(Connection& db, const char* begin_sql);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // Commits; if the COMMIT fails and leaves the transaction open, it is rolled back.
  std::expected<void, Error> commit();

 private:
  explicit Transaction(Connection* db) : db_(db) {}
  void rollback_if_open();
  Connection* db_ = nullptr;
};

}  // namespace sqlite
