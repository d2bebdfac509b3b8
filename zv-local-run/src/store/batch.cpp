// Writes made together in one transaction (a folder's base entries beside key-value rows), and
// the listing of a folder's stored base.

#include <optional>
#include <string>

#include "store/store.h"
#include "store/store_state.h"

namespace store {

Result<void> Store::apply(const Batch& batch) {
  if (batch.empty()) return {};
  // Held until after the commit, so that no other method taking this mutex runs its statements
  // inside this transaction. The lock is declared before tx and therefore outlives it on every
  // return path.
  std::lock_guard lock(state_->mutex);
  sqlite::Connection& db = state_->db;
  // IMMEDIATE takes SQLite's write lock at the start, so a competing writer shows up here and not
  // halfway through the changes.
  auto tx = sqlite::Transaction::begin(db, "BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(to_store_error(std::move(tx.error())));
  // Replacing clears the folder's rows first, so the entries put below become its whole base
  // instead of being merged into the old one.
  if (batch.base_replace) {
    auto stmt = db.prepare("DELETE FROM sync_base_entry WHERE folder=?1");
    if (!stmt) return std::unexpected(to_store_error(std::move(stmt.error())));
    if (auto b = stmt->bind(1, batch.base_folder); !b) return std::unexpected(to_store_error(std::move(b.error())));
    if (auto r = stmt->run(); !r) return std::unexpected(to_store_error(std::move(r.error())));
  }
  // Each path comes once from our callers; removals go before puts all the same.
  {
    auto stmt = db.prepare("DELETE FROM sync_base_entry WHERE folder=?1 AND path=?2");
    if (!stmt) return std::unexpected(to_store_error(std::move(stmt.error())));
    for (const auto& [path, content] : batch.base_entries) {
      // An entry without content means removal. This pass handles those and the next one skips
      // them; deleting a path that isn't stored changes no row and is no error.
      if (content) continue;
      // One prepared statement serves all entries. SQLite refuses new bindings on a statement that
      // has been stepped and not reset, so the reset comes before the binds.
      stmt->reset();
      if (auto b = stmt->bind(1, batch.base_folder); !b) return std::unexpected(to_store_error(std::move(b.error())));
      if (auto b = stmt->bind(2, path); !b) return std::unexpected(to_store_error(std::move(b.error())));
      if (auto r = stmt->run(); !r) return std::unexpected(to_store_error(std::move(r.error())));
    }
  }
  {
    // The conflict clause turns a second put of the same folder and path into an update, and
    // excluded names the row that was about to be inserted. It needs a unique constraint on
    // (folder, path).
    auto stmt = db.prepare(
        "INSERT INTO sync_base_entry(folder,path,content) VALUES(?1,?2,?3) ON CONFLICT(folder,path) DO UPDATE SET "
        "content=excluded.content");
    if (!stmt) return std::unexpected(to_store_error(std::move(stmt.error())));
    for (const auto& [path, content] : batch.base_entries) {
      // Because removals have already run, a path listed both without content and with "x" ends up
      // stored as "x".
      if (!content) continue;
      stmt->reset();
      if (auto b = stmt->bind(1, batch.base_folder); !b) return std::unexpected(to_store_error(std::move(b.error())));
      if (auto b = stmt->bind(2, path); !b) return std::unexpected(to_store_error(std::move(b.error())));
      if (auto b = stmt->bind(3, *content); !b) return std::unexpected(to_store_error(std::move(b.error())));
      if (auto r = stmt->run(); !r) return std::unexpected(to_store_error(std::move(r.error())));
    }
  }
  for (const auto& [key, text] : batch.kv) {
    // The SQL depends on whether the row has text, so a statement is prepared for each row: text
    // is an upsert, no text a delete.
    auto stmt = text ? db.prepare("INSERT INTO kv(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value")
                     : db.prepare("DELETE FROM kv WHERE key=?1");
    if (!stmt) return std::unexpected(to_store_error(std::move(stmt.error())));
    if (auto b = stmt->bind(1, key); !b) return std::unexpected(to_store_error(std::move(b.error())));
    // The DELETE has only ?1, so a second bind would be out of range.
    if (text) {
      if (auto b = stmt->bind(2, *text); !b) return std::unexpected(to_store_error(std::move(b.error())));
    }
    if (auto r = stmt->run(); !r) return std::unexpected(to_store_error(std::move(r.error())));
  }
  // Nothing above is permanent until this succeeds; each earlier error return leaves without
  // committing.
  if (auto c = tx->commit(); !c) return std::unexpected(to_store_error(std::move(c.error())));
  return {};
}

// The mutex is held for the whole listing, so apply can't change rows between two steps. A folder
// with no rows gives an empty list, not an error.
Result<std::vector<std::pair<std::string, std::string>>> Store::base_entries(std::string_view folder) {
  std::lock_guard lock(state_->mutex);
  auto stmt = state_->db.prepare("SELECT path, content FROM sync_base_entry WHERE folder=?1 ORDER BY path");
  if (!stmt) return std::unexpected(to_store_error(std::move(stmt.error())));
  if (auto b = stmt->bind(1, folder); !b) return std::unexpected(to_store_error(std::move(b.error())));
  std::vector<std::pair<std::string, std::string>> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(to_store_error(std::move(row.error())));
    // A step has three outcomes: an error, a row, or false once the rows are used up.
    if (!*row) break;
    std::optional<std::string> path = stmt->text(0);
    std::optional<std::string> content = stmt->text(1);
    // One NULL column fails the whole listing, so a caller never takes a partial base for a
    // complete one.
    if (!path || !content) return std::unexpected(StoreError{"stored base entry is not text"});
    rows.emplace_back(std::move(*path), std::move(*content));
  }
  return rows;
}

}  // namespace store
