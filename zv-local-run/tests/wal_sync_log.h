// A SQLite file layer for tests: it passes every call on to the default layer and records, in
// order, each write and each sync of the write-ahead logs, so that a test can tell whether what
// was committed has reached the disk, and can be told that the disk is full, when every write to
// a log fails as on a full disk. It is the default layer while it lives; connections opened under
// it must be closed before it goes.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstddef>
#include <mutex>
#include <string_view>

namespace testing_support {

class WalSyncLog {
 public:
  WalSyncLog() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.pNext = nullptr;
    vfs_.zName = "wal-sync-log";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.pAppData = real_->pAppData;
    vfs_.xOpen = &open;
    active_ = this;
    EXPECT_EQ(sqlite3_vfs_register(&vfs_, 1), SQLITE_OK);
  }
  ~WalSyncLog() {
    sqlite3_vfs_register(real_, 1);
    sqlite3_vfs_unregister(&vfs_);
    active_ = nullptr;
  }
  WalSyncLog(const WalSyncLog&) = delete;
  WalSyncLog& operator=(const WalSyncLog&) = delete;

  // Writes to a log since its last sync: none when everything committed is on the disk.
  std::size_t unsynced_writes() const {
    std::lock_guard lock(m_);
    return unsynced_;
  }
  std::size_t syncs() const {
    std::lock_guard lock(m_);
    return syncs_;
  }
  // While set, writes to the logs fail with the engine's "database or disk is full".
  void set_full(bool full) {
    std::lock_guard lock(m_);
    full_ = full;
  }

 private:
  // Our part of an open file; the default layer's own part follows it.
  struct File {
    sqlite3_file base;
    bool wal;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real(); }

  bool full() const {
    std::lock_guard lock(m_);
    return full_;
  }
  void record(bool sync) {
    std::lock_guard lock(m_);
    if (sync) {
      ++syncs_;
      unsynced_ = 0;
    } else {
      ++unsynced_;
    }
  }

  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* file = reinterpret_cast<File*>(f);
    file->base.pMethods = nullptr;
    file->wal = name && std::string_view(name).ends_with("-wal");
    int rc = active_->real_->xOpen(active_->real_, name, file->real(), flags, out_flags);
    // A file the default layer set up is closed through us, even when its opening failed.
    if (file->real()->pMethods) file->base.pMethods = &kMethods;
    return rc;
  }
  static int close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
  static int read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
    return real(f)->pMethods->xRead(real(f), p, n, at);
  }
  static int write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
    if (reinterpret_cast<File*>(f)->wal) {
      if (active_->full()) return SQLITE_FULL;
      active_->record(false);
    }
    return real(f)->pMethods->xWrite(real(f), p, n, at);
  }
  static int truncate(sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
  static int sync(sqlite3_file* f, int flags) {
    int rc = real(f)->pMethods->xSync(real(f), flags);
    if (rc == SQLITE_OK && reinterpret_cast<File*>(f)->wal) active_->record(true);
    return rc;
  }
  static int file_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
  static int lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
  static int unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
  static int reserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
  static int control(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
  static int sector(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
  static int traits(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
  static int shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
  }
  static int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
  }
  static void shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
  static int shm_unmap(sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); }
  static int fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
    return real(f)->pMethods->xFetch(real(f), at, n, out);
  }
  static int unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return real(f)->pMethods->xUnfetch(real(f), at, p); }

  static constexpr sqlite3_io_methods kMethods = {
      3,      &close,       &read,         &write,  &truncate, &sync,     &file_size, &lock,    &unlock,
      &reserved, &control, &sector, &traits, &shm_map, &shm_lock, &shm_barrier, &shm_unmap, &fetch, &unfetch};

  static inline WalSyncLog* active_ = nullptr;
  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  mutable std::mutex m_;
  std::size_t unsynced_ = 0;
  std::size_t syncs_ = 0;
  bool full_ = false;
};

}  // namespace testing_support
