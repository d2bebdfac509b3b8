// The helper's durable state: one SQLite file holding a key-value table of JSON values and the
// outbox in which local-run events wait for upload, behind one connection and one lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "json/value.h"
#include "rt/runtime.h"
#include "store/codec.h"
#include "store/store_error.h"

namespace sqlite {
class Connection;
}

namespace store {

template <class T>
using Result = std::expected<T, StoreError>;

// One event handed to the outbox: its type, payload (kept with its own member order) and the
// time text the caller stamped on it.
struct OutboxEvent {
  std::string type;
  json::Value payload;
  std::string occurred_at;
};

// The answer of a push: the number given to the event, or a refusal because the run was
// reclaimed (a result, not an error; nothing was written).
struct PushOutcome {
  bool refused = false;
  std::int64_t local_seq = 0;  // set when not refused
};

// One event for `Store::outbox_push_all`, with what `Store::outbox_push` takes for it.
struct OutboxPush {
  std::string session_id;
  std::string run_id;
  std::int64_t floor = 0;
  OutboxEvent event;
  // Keys removed in the transaction that stores the event: a record that the event was still
  // to be made goes with it at once, so that no kill leaves both or neither.
  std::vector<std::string> settles;
};

struct PendingEvent {
  std::int64_t local_seq = 0;
  std::string envelope;
};

struct UnsentEvent {
  std::string run_id;
  std::int64_t local_seq = 0;
  std::string status;
  std::string envelope;
};

// When a write's commit returns: `Synced` once it is on the disk; `Deferred` once the engine's
// log holds it, which a crash of this process cannot undo but a crash of the machine can, until
// the next `Store::sync` or synced commit. A file in another journal mode than WAL syncs both.
enum class Commit { Synced, Deferred };

// Writes that `Store::apply` makes in one transaction: all of them or none. A folder's base
// entries first (every stored entry of the folder dropped beforehand when `base_replace` is
// set), then the key-value writes in their order.
struct Batch {
  std::string base_folder;
  bool base_replace = false;
  std::vector<std::pair<std::string, std::optional<std::string>>> base_entries;  // path → content id; none removes
  std::vector<std::pair<std::string, std::optional<std::string>>> kv;            // key → JSON text; none removes

  template <class T>
  void put(std::string key, const T& value) {
    kv.emplace_back(std::move(key), Codec<T>::encode(value));
  }
  void remove(std::string key) { kv.emplace_back(std::move(key), std::nullopt); }
  bool empty() const { return !base_replace && base_entries.empty() && kv.empty(); }
};

inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kReclaimed = "reclaimed";

class Store {
 public:
  // Opens or creates the state file: the parent directory is made 0700 first, the file 0600
  // once the schema exists (a file whose mode cannot be changed still opens).
  static Result<Store> open(const std::filesystem::path& path);
  // The same schema in a private in-memory database; nothing persists.
  static Result<Store> memory();

  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();

  // Absent when the key has no row; a row that does not decode as T is an error, not absent.
  template <class T>
  Result<std::optional<T>> get(std::string_view key) {
    std::optional<T> out;
    auto found = with_value_text(key, [&](std::string_view text) -> std::optional<std::string> {
      auto decoded = Codec<T>::decode(text);
      if (!decoded) return std::move(decoded.error());
      out = std::move(*decoded);
      return std::nullopt;
    });
    if (!found) return std::unexpected(std::move(found.error()));
    return out;
  }

  // Encodes before the lock is taken, so a value that cannot be written never reaches the file.
  template <class T>
  Result<void> put(std::string_view key, const T& value) {
    return put_text(key, Codec<T>::encode(value));
  }

  Result<void> remove(std::string_view key);
  // One synced transaction; a failed write leaves everything as it was.
  Result<void> apply(const Batch& batch);
  // A folder's stored base entries (path, content id) in ascending byte order of the paths.
  Result<std::vector<std::pair<std::string, std::string>>> base_entries(std::string_view folder);
  // Keys whose first characters are exactly the prefix ("%" and "_" are plain characters),
  // in ascending byte order.
  Result<std::vector<std::string>> keys_with_prefix(std::string_view prefix);

  // Gives the event the next number of its run: one more than the highest number the run has
  // ever held (stored, acknowledged and deleted, or the caller's floor), so numbers never
  // repeat within a run, even after every row was acknowledged and the caller starts from 0.
  Result<PushOutcome> outbox_push(std::string_view session_id, std::string_view run_id,
                                  std::int64_t floor, const OutboxEvent& event);
  // Numbers and stores the events in their order, each as `outbox_push` would, in one
  // transaction: one synced commit for all of them, and none of them stored when it fails. An
  // event's own failure (a number past the range) is its answer and stores nothing of it.
  Result<std::vector<Result<PushOutcome>>> outbox_push_all(const std::vector<OutboxPush>& events);
  // The run's pending events numbered above `after`, lowest number first, at most `limit`.
  Result<std::vector<PendingEvent>> outbox_pending(std::string_view run_id, std::int64_t limit,
                                                   std::int64_t after = 0);
  // The same rows handed to `row` one by one, in the statement's own memory (valid during the
  // call), under the store's lock: the caller copies only what it keeps. The flag says the
  // envelope is known to be JSON: this store wrote it so, and nothing else wrote the file since.
  // Answers how many; after a failure the caller drops what it was given.
  Result<std::size_t> outbox_pending_each(std::string_view run_id, std::int64_t limit, std::int64_t after,
                                          const std::function<void(std::int64_t, std::string_view, bool)>& row);
  // Deletes the named pending rows in one transaction: all of them or none.
  Result<void> outbox_ack(std::string_view run_id, const std::vector<std::int64_t>& local_seqs,
                          Commit commit = Commit::Synced);
  // Deletes the run's pending rows numbered from `first` to `last`, in one statement and one
  // transaction. Numbers only grow, so a range read as one stretch of pending rows holds no
  // row added since: this acknowledges exactly the rows read, as `outbox_ack` of their numbers.
  Result<void> outbox_ack_range(std::string_view run_id, std::int64_t first, std::int64_t last,
                                Commit commit = Commit::Synced);
  Result<std::int64_t> outbox_count(std::string_view run_id, std::string_view status);
  // Marks pending rows reclaimed; returns how many changed. A run with a reclaimed row
  // refuses every later push.
  Result<std::int64_t> outbox_reclaim(std::string_view run_id);
  Result<std::int64_t> outbox_reclaim_session(std::string_view session_id);
  Result<std::vector<std::string>> outbox_sessions();
  // The runs of the session that still hold pending rows, the one that stored first first.
  Result<std::vector<std::string>> outbox_pending_runs(std::string_view session_id);
  // Every remaining row of the session, both statuses, by insert time, run id, number.
  Result<std::vector<UnsentEvent>> outbox_unsent_by_session(std::string_view session_id);

  // Brings every commit made so far to the disk, deferred ones included.
  Result<void> sync();

 private:
  struct State;
  explicit Store(std::unique_ptr<State> state);

  // Runs `decode` on the stored text under the lock; it returns an error text or nothing.
  // The result says whether the key had a row.
  Result<bool> with_value_text(
      std::string_view key,
      const std::function<std::optional<std::string>(std::string_view)>& decode);
  Result<void> put_text(std::string_view key, std::string_view json_text);

  std::unique_ptr<State> state_;
};

// The store as the services share it. Each store operation already holds the store's own lock;
// the handle's lock is what a service takes around one operation or a short group of them that
// must not interleave with other users, and never while it waits for anything else.
class SharedStore {
 public:
  explicit SharedStore(Store store) : store_(std::move(store)) {}
  // The end of the last handle closes the database, which checkpoints and syncs it: ended on the
  // event loop, the closing goes to the blocking pool.
  ~SharedStore();
  SharedStore(const SharedStore&) = delete;
  SharedStore& operator=(const SharedStore&) = delete;

  class Guard {
   public:
    Store& operator*() const { return *store_; }
    Store* operator->() const { return store_; }

   private:
    friend class SharedStore;
    Guard(std::mutex& m, Store* s) : lock_(m), store_(s) {}
    std::unique_lock<std::mutex> lock_;
    Store* store_;
  };

  Guard lock() { return Guard(mutex_, &store_); }

  // Runs `f(Store&)` under the handle's lock on the blocking pool and resumes the caller with
  // its result: the loop never waits for the lock while a synced commit holds it, nor for a
  // synced write of its own. The caller keeps the handle alive until it resumes.
  template <class F>
  auto run(F f) -> boost::asio::awaitable<std::invoke_result_t<F&, Store&>> {
    return rt::spawn_blocking([this, f = std::move(f)]() mutable {
      auto held = lock();
      return f(*held);
    });
  }

 private:
  std::mutex mutex_;
  Store store_;
};

// Creates the directory with any missing parents (which keep the default permissions) and
// makes the directory itself 0700.
std::expected<void, std::error_code> ensure_private_dir(const std::filesystem::path& dir);

// The kind of an operating-system failure in words ("permission denied"), as the host reports
// a data directory that cannot be made private.
std::string io_error_kind(std::error_code ec);

// Wall-clock milliseconds since the Unix epoch, the part below a millisecond dropped.
std::int64_t now_ms();

}  // namespace store
