// Change frames of outgoing changes and the snapshots their bytes are sent from.

#include "sync_live/live_out.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "digest/sha256.h"
#include "posix/unique_fd.h"
#include "sync_engine/hash_file.h"
#include "zorvick/client.h"

namespace sync_live {

namespace fs = std::filesystem;

Snapshot::Snapshot(std::string bytes, std::string sha256)
    : bytes_(std::move(bytes)), sha256_(std::move(sha256)), size_(bytes_.size()) {}

Snapshot::Snapshot(fs::path copy, std::string sha256, std::uint64_t size)
    : copy_(std::move(copy)), sha256_(std::move(sha256)), size_(size) {}

Snapshot::~Snapshot() {
  if (copy_) {
    std::error_code ec;
    fs::remove(*copy_, ec);
  }
}

std::shared_ptr<Snapshot> take_snapshot(const fs::path& file) {
  struct ::stat st{};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  if (static_cast<std::uint64_t>(st.st_size) <= kSnapshotInMemory) {
    posix::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) return nullptr;
    std::string bytes;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return nullptr;
      }
      if (n == 0) break;
      bytes.append(buf, static_cast<std::size_t>(n));
      // A file that grew past the memory limit meanwhile is copied instead.
      if (bytes.size() > kSnapshotInMemory) return take_snapshot(file);
    }
    zv_sync::Sha256 sha;
    sha.update(bytes);
    std::string digest = sha.hex_digest();
    return std::make_shared<Snapshot>(std::move(bytes), std::move(digest));
  }
  std::error_code ec;
  const fs::path copy = fs::temp_directory_path(ec) / ("zv-sync-snap-" + zorvick::idempotency_key());
  if (ec) return nullptr;
  if (!fs::copy_file(file, copy, fs::copy_options::overwrite_existing, ec) || ec) {
    fs::remove(copy, ec);
    return nullptr;
  }
  auto hashed = sync_engine::hash_file(copy);
  const auto size = fs::file_size(copy, ec);
  if (!hashed || ec) {
    fs::remove(copy, ec);
    return nullptr;
  }
  return std::make_shared<Snapshot>(copy, hashed->sha256, size);
}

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
