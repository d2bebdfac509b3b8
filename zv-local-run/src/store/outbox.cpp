// The outbox of local-run events: numbered pushes, pending batches, all-or-nothing
// acknowledgement, reclaiming and the listings of what remains per session.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "json/parse.h"
#include "json/write.h"
#include "logging/log.h"
#include "posix/writeback.h"
#include "store/store.h"
#include "store/store_state.h"

namespace store {

namespace {

// Pages the write-ahead log may hold before a deferred commit checkpoints it; synced commits keep
// the engine's own threshold. A checkpoint copies the log into the file and waits for the disk
// twice, under the store's lock: deferred commits come in runs (a drain of the outbox), and the
// larger threshold leaves that work to the first synced commit after the run, not to one of its
// writes. It still bounds the log, at about 16 MiB.
constexpr std::int64_t kDeferredCheckpointPages = 4000;

// The connection's checkpoint threshold in pages, when it can be read.
std::optional<std::int64_t> checkpoint_pages(sqlite::Connection& db) {
  auto stmt = db.prepare_cached("PRAGMA wal_autocheckpoint");
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return stmt->int64(0);
}

// A pragma run once per acknowledgement: compiled once, not at each run.
std::expected<void, sqlite::Error> run_pragma(sqlite::Connection& db, std::string_view sql) {
  auto stmt = db.prepare_cached(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return stmt->run();
}

void set_checkpoint_pages(sqlite::Connection& db, std::int64_t pages) {
  (void)run_pragma(db, "PRAGMA wal_autocheckpoint=" + std::to_string(pages));
}

// Writeback of the log is set off at most this often: a drain makes a small commit per batch,
// and a request per commit (an open, a system call, a close) cost more than the commit itself.
constexpr std::chrono::milliseconds kWritebackEvery{10};

// While it lives, the connection's commits return once the write-ahead log holds them, without
// waiting for the disk, and checkpoint less often. When it goes, the connection is back to
// synced commits and its own threshold, and what the log took starts on its way to the disk
// (unless that was set off a moment ago), so that the sync that ends a run of such commits has
// little left to write. Made inside the store's lock and before the transaction begins (it goes
// after the transaction ended), so no other write is left unsynced. When a switch fails the
// commit is synced, or checkpoints, as any other.
class UnsyncedCommits {
 public:
  UnsyncedCommits(sqlite::Connection& db, Writeback& writeback)
      : db_(db), writeback_(writeback), checkpoint_pages_(checkpoint_pages(db)) {
    (void)run_pragma(db_, "PRAGMA synchronous=NORMAL");
    if (checkpoint_pages_) set_checkpoint_pages(db_, kDeferredCheckpointPages);
  }
  ~UnsyncedCommits() {
    if (checkpoint_pages_) set_checkpoint_pages(db_, *checkpoint_pages_);
    if (auto r = run_pragma(db_, "PRAGMA synchronous=FULL"); !r) {
      logging::warn("store", "commits stay unsynced: " + to_store_error(std::move(r.error())).display());
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - writeback_.last < kWritebackEvery) return;
    writeback_.last = now;
    posix::start_writeback(sqlite3_filename_wal(sqlite3_db_filename(db_.handle(), "main")));
  }
  UnsyncedCommits(const UnsyncedCommits&) = delete;
  UnsyncedCommits& operator=(const UnsyncedCommits&) = delete;

 private:
  sqlite::Connection& db_;
  Writeback& writeback_;
  std::optional<std::int64_t> checkpoint_pages_;  // the threshold before, when it could be read
};

StoreError foreign_row() { return StoreError{"outbox row has a column of an unexpected type"}; }

// The envelope's seven keys in their fixed order; the payload keeps its own member order.
std::string envelope_text(std::string_view session_id, std::string_view run_id,
                          std::int64_t local_seq, const OutboxEvent& event) {
  json::Object o;
  o.reserve(7);
  o.push_back("session_id", json::Value(session_id));
  o.push_back("run_id", json::Value(run_id));
  o.push_back("lease_epoch", json::Value::i64(0));
  o.push_back("local_seq", json::Value::i64(local_seq));
  o.push_back("type", json::Value(event.type));
  o.push_back("payload", event.payload);
  o.push_back("occurred_at", json::Value(event.occurred_at));
  return json::to_string(json::Value(std::move(o)));
}

// The first column of every row, as texts.
Result<std::vector<std::string>> text_column(sqlite::Statement& stmt) {
  std::vector<std::string> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(to_store_error(std::move(row.error())));
    if (!*row) break;
    std::optional<std::string> text = stmt.text(0);
    if (!text) return std::unexpected(foreign_row());
    out.push_back(std::move(*text));
  }
  return out;
}

// One integer from a single-row aggregate; NULL (no rows) reads as 0.
Result<std::int64_t> scalar(sqlite::Statement& stmt) {
  auto row = stmt.step();
  if (!row) return std::unexpected(to_store_error(std::move(row.error())));
  if (!*row || stmt.is_null(0)) return 0;
  std::optional<std::int64_t> n = stmt.int64(0);
  if (!n) return std::unexpected(foreign_row());
  return *n;
}

Result<std::int64_t> count_or_max(sqlite::Connection& db, std::string_view sql, std::string_view arg) {
  auto stmt = db.prepare_cached(sql);
  if (!stmt) return std::unexpected(to_store_error(std::move(stmt.error())));
  if (auto b = stmt->bind(1, arg); !b) return std::unexpected(to_store_error(std::move(b.error())));
  return scalar(*stmt);
}

// UPDATE ... WHERE <column>=?1, answering the number of rows changed.
Result<std::int64_t> update_count(sqlite::Connection& db, std::string_view sql, std::string_view arg) {
  auto stmt = db.prepare_cached(sql);
  if (!stmt) return std::unexpected(to_store_error(std::move(stmt.error())));
  if (auto b = stmt->bind(1, arg); !b) return std::unexpected(to_store_error(std::move(b.error())));
  if (auto r = stmt->run(); !r) return std::unexpected(to_store_error(std::move(r.error())));
  return db.changes();
}

// What a batch of pushes knows of one run once it has looked: refused for good, or the highest
// number the run has held so far, which each push of the batch raises.
struct RunNumbers {
  bool refused = false;
  std::int64_t highest = 0;
};

Result<RunNumbers> run_numbers(sqlite::Connection& db, std::string_view run_id) {
  auto reclaimed = count_or_max(
      db, "SELECT COUNT(*) FROM local_event_outbox WHERE run_id=?1 AND status='reclaimed'", run_id);
  if (!reclaimed) return std::unexpected(std::move(reclaimed.error()));
  if (*reclaimed > 0) return RunNumbers{.refused = true};
  auto stored = count_or_max(db, "SELECT MAX(local_seq) FROM local_event_outbox WHERE run_id=?1", run_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Numbers of rows already acknowledged and deleted: without them a fresh uplink that starts
  // from 0 would hand out numbers the server has seen and would drop as duplicates.
  auto acked = count_or_max(db, "SELECT max_seq FROM local_event_outbox_acked WHERE run_id=?1", run_id);
  if (!acked) return std::unexpected(std::move(acked.error()));
  return RunNumbers{.highest = std::max(*stored, *acked)};
}

// Looks whether another connection wrote the file since the last look; if it did (or at the
// first look), no row stored so far counts as checked.
Result<void> look_for_other_writers(sqlite::Connection& db, CheckedRows& checked) {
  auto version = db.prepare_cached("PRAGMA data_version");
  if (!version) return std::unexpected(to_store_error(std::move(version.error())));
  auto now = scalar(*version);
  if (!now) return std::unexpected(std::move(now.error()));
  if (checked.version == *now) return {};
  auto last = db.prepare_cached("SELECT MAX(rowid) FROM local_event_outbox");
  if (!last) return std::unexpected(to_store_error(std::move(last.error())));
  auto after = scalar(*last);
  if (!after) return std::unexpected(std::move(after.error()));
  checked = CheckedRows{*now, *after};
  return {};
}

// The inserts of a batch inside its transaction; a failure of the engine fails the batch.
Result<std::vector<Result<PushOutcome>>> insert_all(sqlite::Connection& db, CheckedRows& checked,
                                                    const std::vector<OutboxPush>& events) {
  if (auto looked = look_for_other_writers(db, checked); !looked) return std::unexpected(std::move(looked.error()));
  auto stmt = db.prepare_cached(
      "INSERT INTO local_event_outbox(run_id, local_seq, session_id, envelope, status, "
      "created_ms) VALUES(?1,?2,?3,?4,'pending',?5)");
  if (!stmt) return std::unexpected(to_store_error(std::move(stmt.error())));
  std::optional<sqlite::Statement> settle;
  // A batch holds the events of one run or a few: a short list beats a map.
  std::vector<std::pair<std::string_view, RunNumbers>> runs;
  std::vector<Result<PushOutcome>> out;
  out.reserve(events.size());
  for (const OutboxPush& push : events) {
    auto known = std::find_if(runs.begin(), runs.end(), [&](const auto& r) { return r.first == push.run_id; });
    if (known == runs.end()) {
      auto numbers = run_numbers(db, push.run_id);
      if (!numbers) return std::unexpected(std::move(numbers.error()));
      known = runs.emplace(runs.end(), push.run_id, *numbers);
    }
    RunNumbers& run = known->second;
    if (run.refused) {
      out.emplace_back(PushOutcome{.refused = true});
      continue;
    }
    const std::int64_t highest = std::max(run.highest, push.floor);
    if (highest == std::numeric_limits<std::int64_t>::max()) {
      out.emplace_back(std::unexpected(StoreError{"local_seq out of range"}));
      continue;
    }
    const std::int64_t local_seq = highest + 1;
    const std::string envelope = envelope_text(push.session_id, push.run_id, local_seq, push.event);
    stmt->reset();
    for (auto b : {stmt->bind(1, push.run_id), stmt->bind(2, local_seq), stmt->bind(3, push.session_id),
                   stmt->bind(4, std::string_view(envelope)), stmt->bind(5, now_ms())}) {
      if (!b) return std::unexpected(to_store_error(std::move(b.error())));
    }
    if (auto r = stmt->run(); !r) return std::unexpected(to_store_error(std::move(r.error())));
    // Checked here, on the writer's thread, once: a payload the writer cannot put as JSON (a
    // number that is not finite, text that is not UTF-8) leaves this row and those before it
    // for the reader to check.
    if (!json::well_formed(envelope)) {
      checked.after = std::max<std::int64_t>(checked.after, sqlite3_last_insert_rowid(db.handle()));
    }
    for (const std::string& key : push.settles) {
      if (!settle) {
        auto prepared = db.prepare("DELETE FROM kv WHERE key=?1");
        if (!prepared) return std::unexpected(to_store_error(std::move(prepared.error())));
        settle.emplace(std::move(*prepared));
      }
      settle->reset();
      if (auto b = settle->bind(1, std::string_view(key)); !b) return std::unexpected(to_store_error(std::move(b.error())));
      if (auto r = settle->run(); !r) return std::unexpected(to_store_error(std::move(r.error())));
    }
    run.highest = local_seq;
    out.emplace_back(PushOutcome{.refused = false, .local_seq = local_seq});
  }
  return out;
}

}  // namespace

Result<PushOutcome> Store::outbox_push(std::string_view session_id, std::string_view run_id,
                                       std::int64_t floor, const OutboxEvent& event) {
  auto pushed = outbox_push_all({OutboxPush{std::string(session_id), std::string(run_id), floor, event}});
  if (!pushed) return std::unexpected(std::move(pushed.error()));
  return std::move(pushed->front());
}

Result<std::vector<Result<PushOutcome>>> Store::outbox_push_all(const std::vector<OutboxPush>& events) {
  std::lock_guard lock(state_->mutex);
  sqlite::Connection& db = state_->db;
  // Deferred: a batch that only meets refusals takes no write lock, and so answers while
  // another process holds the file for writing.
  auto tx = sqlite::Transaction::begin(db, "BEGIN DEFERRED");
  if (!tx) return std::unexpected(to_store_error(std::move(tx.error())));
  auto out = insert_all(db, state_->checked, events);  // a failure leaves the guard to roll the batch back
  if (!out) return out;
  if (auto r = tx->commit(); !r) return std::unexpected(to_store_error(std::move(r.error())));
  return out;
}

Result<std::vector<PendingEvent>> Store::outbox_pending(std::string_view run_id, std::int64_t limit,
                                                        std::int64_t after) {
  std::vector<PendingEvent> rows;
  auto read = outbox_pending_each(run_id, limit, after, [&](std::int64_t seq, std::string_view envelope, bool) {
    rows.push_back(PendingEvent{seq, std::string(envelope)});
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return rows;
}

Result<std::size_t> Store::outbox_pending_each(
    std::string_view run_id, std::int64_t limit, std::int64_t after,
    const std::function<void(std::int64_t, std::string_view, bool)>& row) {
  std::lock_guard lock(state_->mutex);
  // One snapshot for the look and the rows: a program that writes the file in between is seen.
  auto tx = sqlite::Transaction::begin(state_->db, "BEGIN DEFERRED");
  if (!tx) return std::unexpected(to_store_error(std::move(tx.error())));
  if (auto looked = look_for_other_writers(state_->db, state_->checked); !looked) {
    return std::unexpected(std::move(looked.error()));
  }
  auto stmt = state_->db.prepare_cached(
      "SELECT local_seq, envelope, rowid FROM local_event_outbox WHERE run_id=?1 AND local_seq>?3 AND "
      "status='pending' ORDER BY local_seq LIMIT ?2");
  if (!stmt) return std::unexpected(to_store_error(std::move(stmt.error())));
  for (auto b : {stmt->bind(1, run_id), stmt->bind(2, limit), stmt->bind(3, after)}) {
    if (!b) return std::unexpected(to_store_error(std::move(b.error())));
  }
  std::size_t n = 0;
  for (;;) {
    auto r = stmt->step();
    if (!r) return std::unexpected(to_store_error(std::move(r.error())));
    if (!*r) break;
    std::optional<std::int64_t> seq = stmt->int64(0);
    std::optional<std::string_view> envelope = stmt->text_view(1);
    std::optional<std::int64_t> rowid = stmt->int64(2);
    if (!seq || !envelope || !rowid) return std::unexpected(foreign_row());
    row(*seq, *envelope, *rowid > state_->checked.after);
    ++n;
  }
  stmt->reset();
  if (auto r = tx->commit(); !r) return std::unexpected(to_store_error(std::move(r.error())));
  return n;
}

namespace {

// One statement bound to the run and stepped to its end.
template <class... Args>
Result<void> run_bound(sqlite::Statement& stmt, std::string_view run_id, Args... numbers) {
  if (auto b = stmt.bind(1, run_id); !b) return std::unexpected(to_store_error(std::move(b.error())));
  int at = 2;
  for (std::int64_t n : {numbers...}) {
    if (auto b = stmt.bind(at++, n); !b) return std::unexpected(to_store_error(std::move(b.error())));
  }
  if (auto r = stmt.run(); !r) return std::unexpected(to_store_error(std::move(r.error())));
  return {};
}

// The deletions of one acknowledgement in one transaction, with the highest number they
// deleted kept beside the run so that numbering never goes back to it. `deletes` runs inside
// the transaction and answers that number, if it deleted anything; any failure rolls back all.
template <class Deletes>
Result<void> acknowledge(sqlite::Connection& db, bool wal, Writeback& writeback, std::string_view run_id, Commit commit,
                         Deletes deletes) {
  std::optional<UnsyncedCommits> unsynced;  // outlives the transaction's guard
  if (commit == Commit::Deferred && wal) unsynced.emplace(db, writeback);
  auto tx = sqlite::Transaction::begin(db, "BEGIN DEFERRED");
  if (!tx) return std::unexpected(to_store_error(std::move(tx.error())));
  Result<std::optional<std::int64_t>> highest_deleted = deletes(db);
  if (!highest_deleted) return std::unexpected(std::move(highest_deleted.error()));
  if (*highest_deleted) {
    auto mark = db.prepare_cached(
        "INSERT INTO local_event_outbox_acked(run_id, max_seq) VALUES(?1,?2) "
        "ON CONFLICT(run_id) DO UPDATE SET max_seq=max(max_seq, excluded.max_seq)");
    if (!mark) return std::unexpected(to_store_error(std::move(mark.error())));
    if (auto r = run_bound(*mark, run_id, **highest_deleted); !r) return r;
  }
  if (auto r = tx->commit(); !r) return std::unexpected(to_store_error(std::move(r.error())));
  return {};
}

}  // namespace

Result<void> Store::outbox_ack(std::string_view run_id,
                               const std::vector<std::int64_t>& local_seqs, Commit commit) {
  std::lock_guard lock(state_->mutex);
  using Highest = Result<std::optional<std::int64_t>>;
  auto& st = *state_;
  return acknowledge(st.db, st.wal, st.writeback, run_id, commit, [&](sqlite::Connection& db) -> Highest {
    auto del = db.prepare_cached(
        "DELETE FROM local_event_outbox WHERE run_id=?1 AND local_seq=?2 AND status='pending'");
    if (!del) return std::unexpected(to_store_error(std::move(del.error())));
    std::optional<std::int64_t> highest;
    for (std::int64_t seq : local_seqs) {
      // One prepared DELETE, reset and given each number in turn.
      del->reset();
      if (auto r = run_bound(*del, run_id, seq); !r) return std::unexpected(std::move(r.error()));
      if (db.changes() > 0) highest = std::max(highest.value_or(seq), seq);
    }
    return highest;
  });
}

Result<void> Store::outbox_ack_range(std::string_view run_id, std::int64_t first, std::int64_t last,
                                     Commit commit) {
  std::lock_guard lock(state_->mutex);
  using Highest = Result<std::optional<std::int64_t>>;
  auto& st = *state_;
  return acknowledge(st.db, st.wal, st.writeback, run_id, commit, [&](sqlite::Connection& db) -> Highest {
    // The highest pending number of the range is found from the key's end, before the rows go;
    // one statement then deletes the lot, walking the key in order instead of seeking each row.
    auto top = db.prepare_cached(
        "SELECT MAX(local_seq) FROM local_event_outbox WHERE run_id=?1 AND local_seq BETWEEN ?2 AND ?3 "
        "AND status='pending'");
    if (!top) return std::unexpected(to_store_error(std::move(top.error())));
    for (auto b : {top->bind(1, run_id), top->bind(2, first), top->bind(3, last)}) {
      if (!b) return std::unexpected(to_store_error(std::move(b.error())));
    }
    auto row = top->step();
    if (!row) return std::unexpected(to_store_error(std::move(row.error())));
    if (!*row || top->is_null(0)) return std::nullopt;
    std::optional<std::int64_t> highest = top->int64(0);
    if (!highest) return std::unexpected(foreign_row());
    auto del = db.prepare_cached(
        "DELETE FROM local_event_outbox WHERE run_id=?1 AND local_seq BETWEEN ?2 AND ?3 AND status='pending'");
    if (!del) return std::unexpected(to_store_error(std::move(del.error())));
    if (auto r = run_bound(*del, run_id, first, last); !r) return std::unexpected(std::move(r.error()));
    return highest;
  });
}

Result<std::int64_t> Store::outbox_count(std::string_view run_id, std::string_view status) {
  std::lock_guard lock(state_->mutex);
  auto stmt = state_->db.prepare_cached("SELECT COUNT(*) FROM local_event_outbox WHERE run_id=?1 AND status=?2");
  if (!stmt) return std::unexpected(to_store_error(std::move(stmt.error())));
  for (auto b : {stmt->bind(1, run_id), stmt->bind(2, status)}) {
    if (!b) return std::unexpected(to_store_error(std::move(b.error())));
  }
  return scalar(*stmt);
}

Result<std::int64_t> Store::outbox_reclaim(std::string_view run_id) {
  std::lock_guard lock(state_->mutex);
  return update_count(
      state_->db,
      "UPDATE local_event_outbox SET status='reclaimed' WHERE run_id=?1 AND status='pending'",
      run_id);
}

Result<std::int64_t> Store::outbox_reclaim_session(std::string_view session_id) {
  std::lock_guard lock(state_->mutex);
  return update_count(
      state_->db,
      "UPDATE local_event_outbox SET status='reclaimed' WHERE session_id=?1 AND "
      "status='pending'",
      session_id);
}

Result<std::vector<std::string>> Store::outbox_sessions() {
  std::lock_guard lock(state_->mutex);
  auto stmt = state_->db.prepare_cached("SELECT DISTINCT session_id FROM local_event_outbox");
  if (!stmt) return std::unexpected(to_store_error(std::move(stmt.error())));
  return text_column(*stmt);
}

Result<std::vector<std::string>> Store::outbox_pending_runs(std::string_view session_id) {
  std::lock_guard lock(state_->mutex);
  auto stmt = state_->db.prepare_cached(
      "SELECT run_id FROM local_event_outbox WHERE session_id=?1 AND status='pending' "
      "GROUP BY run_id ORDER BY MIN(created_ms), MIN(rowid)");
  if (!stmt) return std::unexpected(to_store_error(std::move(stmt.error())));
  if (auto b = stmt->bind(1, session_id); !b) return std::unexpected(to_store_error(std::move(b.error())));
  return text_column(*stmt);
}

Result<std::vector<UnsentEvent>> Store::outbox_unsent_by_session(std::string_view session_id) {
  std::lock_guard lock(state_->mutex);
  auto stmt = state_->db.prepare_cached(
      "SELECT run_id, local_seq, status, envelope FROM local_event_outbox WHERE session_id=?1 "
      "ORDER BY created_ms, run_id, local_seq");
  if (!stmt) return std::unexpected(to_store_error(std::move(stmt.error())));
  if (auto b = stmt->bind(1, session_id); !b) {
    return std::unexpected(to_store_error(std::move(b.error())));
  }
  std::vector<UnsentEvent> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(to_store_error(std::move(row.error())));
    if (!*row) break;
    std::optional<std::string> run = stmt->text(0);
    std::optional<std::int64_t> seq = stmt->int64(1);
    std::optional<std::string> status = stmt->text(2);
    std::optional<std::string> envelope = stmt->text(3);
    if (!run || !seq || !status || !envelope) return std::unexpected(foreign_row());
    rows.push_back(UnsentEvent{std::move(*run), *seq, std::move(*status), std::move(*envelope)});
  }
  return rows;
}

}  // namespace store
