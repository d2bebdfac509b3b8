// Change frames of outgoing changes and the snapshots their bytes are sent from.

#include "sync_live/live_out.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include <algorithm>
#include <cerrno>
#include <vector>

#include "digest/sha256.h"
#include "platform/private_dir.h"
#include "posix/regular_file.h"

namespace sync_live {

namespace fs = std::filesystem;

// Freezes a file's content so that its hash, its size and the bytes sent later belong to one and
// the same version, and builds the change frame that announces it. take_snapshot reads small files
// into memory and copies larger ones, or ones that outgrow the limit while being read, into a
// nameless file through copy_of. Both ways hash exactly the bytes they keep.
Snapshot::Snapshot(std::string bytes, std::string sha256)
    : bytes_(std::move(bytes)), sha256_(std::move(sha256)), size_(bytes_.size()) {}

Snapshot::Snapshot(posix::UniqueFd copy, std::string sha256, std::uint64_t size)
    : copy_(std::move(copy)), sha256_(std::move(sha256)), size_(size) {}

namespace {

// A write may take only part of the buffer, so it goes on from where the last one stopped. An
// interrupted call is repeated; a call that writes nothing counts as failure and cannot loop
// forever.
bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The file's bytes from its start, no further than its size now, copied into a file of the
// helper's own that has no name and hashed on the way.
std::shared_ptr<Snapshot> copy_of(const posix::RegularFile& src) {
  struct ::stat st {};
  if (::fstat(src.fd.get(), &st) != 0) return nullptr;
  auto copy = private_dir::unnamed_file();
  if (!copy) return nullptr;
  // The size at the start is the limit, so a file that is being appended to cannot keep the copy
  // running.
  const auto bound = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  zv_sync::Sha256 sha;
  std::vector<char> buf(1 << 20);
  std::uint64_t done = 0;
  while (done < bound) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), bound - done));
    const ssize_t n = ::pread(src.fd.get(), buf.data(), want, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return nullptr;
    // The file shrank meanwhile. The copy ends here and is recorded with the bytes really read, so
    // size and hash still agree.
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    if (!write_all(copy->get(), buf.data(), got)) return nullptr;
    sha.update(std::string_view(buf.data(), got));
    done += got;
  }
  return std::make_shared<Snapshot>(std::move(*copy), sha.hex_digest(), done);
}

}  // namespace

std::shared_ptr<Snapshot> take_snapshot(const fs::path& file) {
  auto src = posix::open_regular(file);
  if (!src) return nullptr;
  // A file of exactly 8388608 bytes still goes to memory; one byte more is copied.
  if (static_cast<std::uint64_t>(src->st.st_size) <= kSnapshotInMemory) {
    auto bytes = posix::read_bounded(*src, kSnapshotInMemory);
    if (bytes) {
      zv_sync::Sha256 sha;
      sha.update(*bytes);
      std::string digest = sha.hex_digest();
      return std::make_shared<Snapshot>(std::move(*bytes), std::move(digest));
    }
    // A file that grew past the memory limit meanwhile is copied instead.
    if (bytes.error() != posix::too_large()) return nullptr;
  }
  return copy_of(*src);
}

// base_sha256 names the version the change starts from, which lets the runner tell a change made
// on an older version. It is empty for a new file. Only a put carries a mode.
json::Value Out::frame(const std::string& id) const {
  json::Object o;
  o.push_back("type", "change");
  o.push_back("id", id);
  switch (kind) {
    case Kind::Put:
      o.push_back("op", "put");
      o.push_back("path", path);
      o.push_back("kind", "file");
      o.push_back("sha256", sha256);
      o.push_back("size", json::Value::u64(size));
      o.push_back("mode", json::Value::u64(mode));
      o.push_back("base_sha256", base_sha256);
      break;
    case Kind::Delete:
      o.push_back("op", "delete");
      o.push_back("path", path);
      o.push_back("base_sha256", base_sha256);
      break;
    case Kind::Move:
      o.push_back("op", "move");
      o.push_back("path", path);
      o.push_back("from", from ? json::Value(*from) : json::Value());
      o.push_back("base_sha256", base_sha256);
      o.push_back("sha256", sha256);
      o.push_back("size", json::Value::u64(size));
      break;
  }
  return o;
}

}  // namespace sync_live
