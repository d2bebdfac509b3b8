// The content digests of the files the last scan hashed, kept by identity and status, so that a
// rescan reads only the files that changed since.

#include "zv_discovery/file_digests.h"

#include <algorithm>
#include <utility>

#include "rt/clock.h"

namespace zv_discovery::digest {

namespace {

bool same_time(const struct ::timespec& a, const struct ::timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::int64_t ms_of(const struct ::timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000 + t.tv_nsec / 1'000'000;
}

}  // namespace

FileDigests::FileDigests(std::shared_ptr<rt::Clock> clock, std::int64_t settle_ms)
    : clock_(clock ? std::move(clock) : rt::system_clock()), settle_ms_(settle_ms) {}

std::size_t FileDigests::KeyHash::operator()(const Key& k) const noexcept {
  // Collisions cost only time, since Key equality still compares both fields.
  return std::hash<std::uint64_t>()(k.ino * 0x9E3779B97F4A7C15ull ^ k.dev);
}

FileDigests::Key FileDigests::key_of(const struct ::stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool FileDigests::same(const Entry& e, const struct ::stat& st) {
  return e.size == static_cast<std::int64_t>(st.st_size) && same_time(e.mtime, st.st_mtim) &&
         same_time(e.ctime, st.st_ctim);
}

// An entry whose status no longer matches is dropped on the way, so the caller has to read the
// file again and offer the new digest to keep().
std::optional<std::string> FileDigests::find(const struct ::stat& st) {
  const Key key = key_of(st);
  std::lock_guard lock(m_);
  if (auto it = current_.find(key); it != current_.end()) {
    if (same(it->second, st)) return std::string(it->second.hex.data(), it->second.hex.size());
    current_.erase(it);
    return std::nullopt;
  }
  auto it = earlier_.find(key);
  if (it == earlier_.end()) return std::nullopt;
  // The entry leaves `earlier_` whether or not it matches. On a match it moves to `current_`,
  // which is what carries it past the next end_scan().
  auto node = earlier_.extract(it);
  if (!same(node.mapped(), st)) return std::nullopt;
  // The text is copied out first, because inserting the node below leaves it empty.
  std::string hex(node.mapped().hex.data(), node.mapped().hex.size());
  current_.insert(std::move(node));
  return hex;
}

void FileDigests::keep(const struct ::stat& before, const struct ::stat& after, std::int64_t started_ms,
                       std::string_view hex) {
  // Any difference between the two statuses means the bytes hashed may mix old and new content.
  const bool moved = key_of(before) != key_of(after) || before.st_size != after.st_size ||
                     !same_time(before.st_mtim, after.st_mtim) || !same_time(before.st_ctim, after.st_ctim);
  // With a settle time of 2000 and a read begun at 10000 ms, a change time of 8000 is kept and
  // 8001 is not. A change time ahead of the clock is refused as well. The length check guards the
  // copy into the 64-byte array.
  if (moved || hex.size() != 64 || ms_of(after.st_ctim) > started_ms - settle_ms_) return;
  Entry entry{static_cast<std::int64_t>(after.st_size), after.st_mtim, after.st_ctim, {}};
  std::copy(hex.begin(), hex.end(), entry.hex.begin());
  std::lock_guard lock(m_);
  current_.insert_or_assign(key_of(after), std::move(entry));
}

void FileDigests::count_read(std::uint64_t bytes) {
  std::lock_guard lock(m_);
  ++counts_.files_read;
  counts_.bytes_read += bytes;
}

std::int64_t FileDigests::now_ms() const { return clock_->now_ms(); }

void FileDigests::end_scan() {
  Map gone;
  {
    std::lock_guard lock(m_);
    // The inner exchange empties `current_` and hands its entries to `earlier_`; what `earlier_`
    // still held goes to `gone`. Those are the entries find() did not move over during this scan.
    gone = std::exchange(earlier_, std::exchange(current_, {}));
  }
  // `gone` is freed here, outside the lock.
}

FileDigests::Counts FileDigests::counts() const {
  std::lock_guard lock(m_);
  return counts_;
}

std::size_t FileDigests::size() const {
  std::lock_guard lock(m_);
  return current_.size() + earlier_.size();
}

}  // namespace zv_discovery::digest
