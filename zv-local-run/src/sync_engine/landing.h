// A file received whole, landed in a synced folder the same way by both tiers: the target's
// checks, the look at what the path holds now, the swap in place or the copy's durable commit.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "conflict/conflict_copy.h"
#include "digest/sha256.h"
#include "sync_engine/conflict_copy.h"
#include "sync_engine/hash_file.h"
#include "sync_engine/parked.h"
#include "sync_engine/run_types.h"
#include "sync_engine/target_dir.h"

namespace sync_engine {

// A file being received.
struct In {
  std::string path;
  std::optional<ConflictInfo> conflict;  // present when the version lands as a conflict copy
  std::string expected_sha256;
  std::uint64_t size = 0;
  std::uint64_t received = 0;
  std::uint32_t mode = 0644;
  zv_sync::Sha256 sha;
  std::string head;  // the first 8,192 bytes
  // What the path held when the change was decided (nothing, or a digest); landing in place
  // refuses to replace anything else.
  std::optional<std::string> seen;
  // The stamp of the file that digest was read from, when it had one.
  std::optional<FileStamp> seen_stamp;
  conflict::CopyStamp stamp;
  // Who changed each side, for a local version that has to be kept as a copy when it lands.
  conflicts::ConflictSides sides;
  std::optional<TargetDir> dir;
  std::optional<TempFile> temp;  // removed with the record unless landed

  // Where the bytes land: the path, or its conflict copy.
  const std::string& destination() const { return conflict ? conflict->copy_path : path; }
  // Whether a data chunk fits: at the next offset, within `chunk` bytes and the announced size.
  bool fits(std::uint64_t offset, std::size_t bytes, std::uint64_t chunk) const {
    return offset == received && bytes <= chunk && received + bytes <= size;
  }
  // Writes a chunk to the temporary and takes it into the digest and the head.
  std::expected<void, std::error_code> take(std::string_view content);
  // Whether the bytes received are the announced ones; an empty file announced without a
  // digest takes the digest of no bytes.
  bool matches();
};

// `In::take` for a task of the event loop: a large chunk is written, and hashed, on the
// blocking pool while the task waits; `in` and `content` must stay put until it is done.
boost::asio::awaitable<std::expected<void, std::error_code>> take_chunk(In& in, std::string_view content);

// What landing did in the folder.
struct Landing {
  enum class Kind : std::uint8_t {
    Placed,    // the new version stands at the path
    Copy,      // it stands at its conflict copy (`In::conflict->copy_path`, a later number when
               // the first was taken meanwhile), its conflict held for the report
    Conflict,  // not placed: the path no longer holds what the decision saw; `current` is what it holds
    Invalid,   // the destination may not be written (`refusal`), or no copy name is free
    Failed,    // this computer failed: `io`
    NotHeld,   // the copy's record could not be written
  };
  Kind kind = Kind::Placed;
  std::error_code io;
  TargetError refusal = TargetError::InvalidPath;
  std::string current;
  // A local version the swap displaced, kept beside the path under this file name, and what it
  // holds when that could be read.
  std::optional<std::string> kept;
  std::optional<KeptCopy> kept_version;
};

// Lands `in` (its bytes checked already) below `root`. Copy names `taken` are skipped; records
// go to `book`. It ends `in.temp`, landed or not (one that did not land is removed). It waits
// for the disk and the store: call it on the blocking pool.
Landing land_file(const std::filesystem::path& root, In& in, ParkBook& book,
                  const std::function<bool(const std::string&)>& taken);

}  // namespace sync_engine
