// One outgoing local change of a live folder, and the frozen content of a file being pushed:
// bytes in memory up to 8 MiB, a temporary copy above.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "json/value.h"
#include "posix/unique_fd.h"
#include "sync_engine/run_types.h"

namespace sync_live {

inline constexpr std::uint64_t kSnapshotInMemory = 8'388'608;

class Snapshot {
 public:
  // In memory.
  Snapshot(std::string bytes, std::string sha256);
  // A copy without a name in the helper's private folder, read only through this descriptor
  // and gone when the last holder lets it go.
  Snapshot(posix::UniqueFd copy, std::string sha256, std::uint64_t size);
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  const std::string& sha256() const { return sha256_; }
  std::uint64_t size() const { return size_; }
  bool in_memory() const { return !copy_.ok(); }
  const std::string& bytes() const { return bytes_; }
  // The copy's descriptor (-1 in memory); read it with pread, it is shared.
  int copy_fd() const { return copy_.get(); }

 private:
  std::string bytes_;
  posix::UniqueFd copy_;
  std::string sha256_;
  std::uint64_t size_ = 0;
};

// A regular file, opened once without following a link or waiting on a FIFO and read only
// through that descriptor; nothing for anything else.
std::shared_ptr<Snapshot> take_snapshot(const std::filesystem::path& file);

struct Out {
  enum class Kind : std::uint8_t { Put = 0, Delete = 1, Move = 2 };
  std::optional<sync_engine::ConflictInfo> conflict;
  std::string path;
  std::string sha256;
  std::string base_sha256;
  std::optional<std::string> from;
  std::uint64_t size = 0;
  std::shared_ptr<Snapshot> snapshot;
  std::uint32_t tries = 0;
  std::uint32_t mode = 0;
  Kind kind = Kind::Put;

  static Out del(std::string path, std::string base_sha256) {
    Out o;
    o.kind = Kind::Delete;
    o.path = std::move(path);
    o.base_sha256 = std::move(base_sha256);
    return o;
  }
  static Out put(std::string path, std::string sha256, std::string base_sha256, std::uint64_t size,
                 std::uint32_t mode) {
    Out o;
    o.path = std::move(path);
    o.sha256 = std::move(sha256);
    o.base_sha256 = std::move(base_sha256);
    o.size = size;
    o.mode = mode;
    return o;
  }

  // The "change" frame under `id`.
  json::Value frame(const std::string& id) const;
};

}  // namespace sync_live
