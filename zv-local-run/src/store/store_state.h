// What a Store holds: its one connection and the lock that serialises every use of it (the
// engine's own mutex is off). Shared by the key-value and outbox halves of the store.
#pragma once

#include <mutex>

#include "store/sqlite.h"
#include "store/store.h"
#include "store/store_error.h"

namespace store {

struct Store::State {
  std::mutex mutex;
  sqlite::Connection db;
  bool wal = false;  // the file's journal is a write-ahead log, the only one deferred commits use
};

inline StoreError to_store_error(sqlite::Error e) { return StoreError{std::move(e.message)}; }

}  // namespace store
