// The scan: list under the filter, take regular files only, hash them (in parallel when a
// pool is given, results kept in path order), then add their parent directories. The listing
// reads no file: a file whose head holds a private key is left out once hashing has read it.

#include "sync_engine/path_parts.h"
#include "sync_engine/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "conflict/project_path.h"
#include "private_key.h"
#include "rt/runtime.h"
#include "sync_engine/hash_file.h"
#include "sync_engine/safe_target.h"
#include "walk.h"

namespace sync_engine {
namespace {

// A listed path and what its status said; a few hundred thousand of these live at once, so
// they keep only what the scan reads of the status.
struct Candidate {
  std::string path;
  std::uint64_t size = 0;
  bool regular = false;
};

// A file's entry, its content id and what the status of the descriptor it was read from says.
struct Hashed {
  LocalEntry entry;
  bool private_key = false;  // left out, as the filter leaves out such files
};
using HashResult = std::expected<Hashed, std::error_code>;

// Work on `n` items shared by the threads that take part: each claims the next index; a thread
// that arrives after the last claim does nothing, so waiting for the claimed items never waits
// on a job that has not started, and the job is never called once the wait is over.
struct Claims {
  const std::size_t n;
  const std::function<void(std::size_t)> job;
  std::atomic<std::size_t> next{0};
  std::size_t done = 0;
  std::mutex m;
  std::condition_variable cv;

  Claims(std::size_t count, std::function<void(std::size_t)> f) : n(count), job(std::move(f)) {}

  void work() {
    std::size_t finished = 0;
    for (std::size_t i; (i = next.fetch_add(1)) < n; ++finished) job(i);
    if (finished == 0) return;
    std::lock_guard lock(m);
    done += finished;
    if (done == n) cv.notify_all();
  }

  void wait() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done == n; });
  }
};

// Runs `job` for every index below `n` on this thread and the pool's workers; returns when all
// are done.
void for_each_index(std::size_t n, const HashPool& pool, std::function<void(std::size_t)> job) {
  // Shared with the helpers: one still queued when this returns finds no index left.
  auto claims = std::make_shared<Claims>(n, std::move(job));
  const std::size_t helpers = pool.post ? std::min<std::size_t>(pool.workers, n) : 0;
  for (std::size_t k = 1; k < helpers; ++k) pool.post([claims] { claims->work(); });
  claims->work();
  claims->wait();
}

// The content ids of all candidates, in their order; past the first failure nothing is
// hashed, as the scan fails there.
std::vector<std::optional<HashResult>> hash_all(const std::filesystem::path& root, const std::vector<Candidate>& files,
                                                const HashPool& pool) {
  std::vector<std::optional<HashResult>> results(files.size());
  std::atomic<std::size_t> first_failure{SIZE_MAX};
  for_each_index(files.size(), pool, [&](std::size_t i) {
    if (i > first_failure.load(std::memory_order_relaxed)) return;
    auto hashed = hash_file(root / files[i].path);
    if (hashed) {
      LocalEntry entry = LocalEntry::from_stat(hashed->st, false);
      entry.sha256 = hashed->sha256;
      results[i] = Hashed{std::move(entry), zv_filter::has_private_key_marker(hashed->head)};
    } else if (is_not_regular(hashed.error())) {
      results[i] = std::unexpected(hashed.error());  // swapped for a link or a special file: skipped
    } else {
      results[i] = std::unexpected(hashed.error());
      std::size_t seen = first_failure.load();
      while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
      }
    }
  });
  return results;
}

// Whether the head of the regular file at `path` holds a private key; false when it cannot be read.
bool holds_private_key(const std::filesystem::path& path) {
  auto file = posix::open_regular(path);
  if (!file) return false;
  auto head = posix::read_prefix(*file, zv_filter::kHeadBytes);
  return head && zv_filter::has_private_key_marker(*head);
}

}  // namespace

HashPool blocking_hash_pool() {
  return HashPool{[](std::function<void()> job) { boost::asio::post(rt::Runtime::current().blocking(), std::move(job)); },
                  rt::usable_cores()};
}

namespace {

// The files in path order with their content ids and the directories above them. `sha_of`
// gives the content id of file i with the status it was read under, the error that fails the
// scan there, or not_regular() for a file no longer regular, which is left out.
template <class ShaOf>
std::expected<LocalManifest, SyncError> with_parents(const std::filesystem::path& root, std::vector<Candidate>& files,
                                                     ShaOf sha_of) {
  LocalManifest manifest;
  for (std::size_t i = 0; i < files.size(); ++i) {
    HashResult hashed = sha_of(i);
    if (!hashed && is_not_regular(hashed.error())) continue;
    if (!hashed) return std::unexpected(io_err(hashed.error()));
    if (hashed->private_key) continue;
    const std::string& path = manifest.emplace(std::move(files[i].path), std::move(hashed->entry)).first->first;
    for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
      std::string dir = path.substr(0, slash);
      if (manifest.contains(dir)) break;
      struct ::stat st{};
      if (::lstat((root / dir).c_str(), &st) != 0) {
        return std::unexpected(io_err(std::error_code(errno, std::system_category())));
      }
      manifest.emplace(std::move(dir), LocalEntry::from_stat(st, true));
    }
  }
  return manifest;
}

}  // namespace

std::expected<LocalManifest, SyncError> scan_versioned(const std::filesystem::path& root,
                                                       std::span<const std::string> excludes,
                                                       std::uint32_t version, const HashPool& pool,
                                                       std::optional<std::uint64_t> size_limit,
                                                       std::vector<std::string>* temps,
                                                       std::vector<std::string>* repositories) {
  auto listed = zv_filter::walk_versioned_unread(root, false, excludes, version, repositories);
  if (!listed) {
    const zv_filter::Error& e = listed.error();
    return std::unexpected(e.kind == zv_filter::Error::Kind::ReadDir ? io_err(e.io) : SyncError::local_io(e.message()));
  }
  std::vector<Candidate> files;
  files.reserve(listed->size());
  for (std::string& path : *listed) {
    if (name_part(path).starts_with(kTempPrefix)) {
      if (temps) temps->push_back(std::move(path));
      continue;
    }
    if (!conflict::validate_project_path(path)) continue;
    files.push_back({std::move(path)});
  }
  // Regular files only, their status read on the pool too (one that cannot be read is none).
  for_each_index(files.size(), pool, [&](std::size_t i) {
    struct ::stat st{};
    if (::lstat((root / files[i].path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    files[i].regular = true;
    files[i].size = static_cast<std::uint64_t>(st.st_size);
  });
  std::erase_if(files, [](const Candidate& c) { return !c.regular; });

  if (size_limit) {
    auto total_of = [&] {
      std::uint64_t total = 0;
      for (const Candidate& file : files) total += file.size;
      return total;
    };
    std::uint64_t total = total_of();
    if (total > *size_limit) {
      // Files that hold a private key are not counted, as they are never synced.
      std::erase_if(files, [&](const Candidate& file) { return holds_private_key(root / file.path); });
      total = total_of();
    }
    if (total > *size_limit) {
      // The size check ends the run on this listing, so no content is read. A file that
      // cannot even be opened still fails the scan first, as hashing it would.
      std::vector<HashResult> opened;
      opened.reserve(files.size());
      for (const Candidate& file : files) {
        struct ::stat st{};
        auto fd = open_regular(root / file.path, st);
        if (!fd && !is_not_regular(fd.error())) return std::unexpected(io_err(fd.error()));
        opened.push_back(fd ? HashResult(Hashed{LocalEntry::from_stat(st, false)}) : HashResult(std::unexpected(fd.error())));
      }
      return with_parents(root, files, [&](std::size_t i) { return std::move(opened[i]); });
    }
  }

  auto results = hash_all(root, files, pool);
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!results[i]) return std::unexpected(SyncError::local_io("scan aborted"));
    if (!*results[i] && !is_not_regular(results[i]->error())) break;  // reported in path order below
  }
  return with_parents(root, files, [&](std::size_t i) { return std::move(*results[i]); });
}

}  // namespace sync_engine
