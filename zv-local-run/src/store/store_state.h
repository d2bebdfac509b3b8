// What a Store holds: its one connection and the lock that serialises every use of it (the
// engine's own mutex is off). Shared by the key-value and outbox halves of the store.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>

#include "store/sqlite.h"
#include "store/store.h"
#include "store/store_error.h"

namespace store {

// The outbox rows whose envelopes this connection checked as JSON when it wrote them: those
// after the row `after`, as long as no other connection has written the file since the engine's
// data version was `version`. The envelope of a row is never changed once written, so a reader
// need not check such a row again.
struct CheckedRows {
  std::optional<std::int64_t> version;  // none before the first look
  std::int64_t after = std::numeric_limits<std::int64_t>::max();
};

// When the log's writeback was last set off after a commit that did not wait for the disk.
struct Writeback {
  std::chrono::steady_clock::time_point last;
};

struct Store::State {
  std::mutex mutex;
  sqlite::Connection db;
  bool wal = false;  // the file's journal is a write-ahead log, the only one deferred commits use
  CheckedRows checked;
  Writeback writeback;
};

inline StoreError to_store_error(sqlite::Error e) { return StoreError{std::move(e.message)}; }

}  // namespace store
