// Versions moved out of their name while a replacement or a delete judges them, and conflict
// copies waiting for their report: both recorded durably before the move that needs them, so
// that a kill at any step leaves nothing of the user's that the next start would not find.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sync_engine/run_types.h"

namespace store {
class SharedStore;
}

namespace sync_engine {

// ".zv-sync-tmp-park-" and 32 lower-case hex digits: under the temporary prefix, so never
// scanned or synced, and never a temporary's own name, so never swept as a leftover.
std::string park_name();
bool is_park_name(std::string_view name);

// One version under a park name.
struct Parked {
  std::string park;     // folder path of the park name
  std::string path;     // the name it came from and belongs to
  std::string ours;     // the digest of the helper's own bytes that may stand there; empty for none
  std::string checked;  // the digest of the version the step was asked to drop
  std::string why;      // "replace" or "remove"
};

// Where a folder's records live. Every write returns once the record is durable; a record that
// could not be written answers false, and the step that asked for it then moves nothing.
class ParkBook {
 public:
  virtual ~ParkBook() = default;
  virtual bool park(const Parked& p) = 0;
  virtual void unpark(std::string_view park) = 0;
  virtual std::vector<Parked> parked() = 0;
  // A conflict copy, from before it is made until the server acknowledged its report.
  virtual bool hold(const ConflictInfo& c) = 0;
  virtual void reported(std::string_view copy_path) = 0;
  virtual std::vector<ConflictInfo> held() = 0;
};

// For engines without a store (tests of the engine alone): records last as long as the book.
std::shared_ptr<ParkBook> memory_park_book();
// "sync_parked:" and "sync_conflicts_held:" followed by the sync folder id, one object each.
std::shared_ptr<ParkBook> store_park_book(std::shared_ptr<store::SharedStore> store, std::string sync_folder_id);

// A step's record of what it parks, given to the replacement functions.
struct Parking {
  // Null: nothing recorded, and the source is not ours (a conflict choice, whose own record
  // covers the swap), or a test of the swap alone.
  ParkBook* book = nullptr;
  std::string path;          // folder path of the name being replaced or removed
  std::string ours;          // the digest of the new version put at the name
  conflicts::ConflictSides sides;  // told with a copy made of a displaced version
};

// At a folder's start, before any sweep: every parked version that no step settled is deleted
// when it is the helper's own bytes or the version that was to go; any other goes back to its
// name when that is free, else becomes a local conflict copy held for its report. Returns how
// many copies were made.
std::size_t settle_parked(const std::filesystem::path& root, ParkBook& book, std::int64_t now_ms);

}  // namespace sync_engine
