// The content digests of the files the last scan hashed, kept by identity and status, so that a
// rescan reads only the files that changed since; nothing of it is stored anywhere.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace rt {
class Clock;
}

namespace zv_discovery::digest {

// A file's digest is reused while its device, inode, size, modification and change times stay
// what they were when it was read: a write moves the change time, which no program can set
// back, and a file put in its place has another inode. Holds the files of the scan under way
// and of the one before it; end_scan() forgets the files that the scan ending did not meet.
// Safe to share between scans running at once.
class FileDigests {
 public:
  struct Counts {
    std::uint64_t files_read = 0;
    std::uint64_t bytes_read = 0;
  };

  // A file changed less than `settle_ms` before it was read is read again next time: a second
  // write within the same tick of the file system's clock would leave its times as they were.
  explicit FileDigests(std::shared_ptr<rt::Clock> clock = nullptr, std::int64_t settle_ms = 2'000);

  // The hex digest read earlier from the file `st` describes, when it still applies.
  std::optional<std::string> find(const struct ::stat& st);
  // Keeps what was read from the file; `before` and `after` are its status around the read, and
  // `started_ms` the wall time the read began at. A file that moved meanwhile or changed too
  // recently is not kept.
  void keep(const struct ::stat& before, const struct ::stat& after, std::int64_t started_ms, std::string_view hex);
  void count_read(std::uint64_t bytes);
  std::int64_t now_ms() const;

  // Drops the entries of the scan before the one ending, and of files this one did not meet.
  void end_scan();

  Counts counts() const;
  std::size_t size() const;

 private:
  struct Key {
    std::uint64_t dev;
    std::uint64_t ino;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  struct Entry {
    std::int64_t size;
    struct ::timespec mtime;
    struct ::timespec ctime;
    // Held inline: a scan of many small files keeps one entry for each.
    std::array<char, 64> hex;
  };
  using Map = std::unordered_map<Key, Entry, KeyHash>;

  static Key key_of(const struct ::stat& st);
  static bool same(const Entry& e, const struct ::stat& st);

  std::shared_ptr<rt::Clock> clock_;
  std::int64_t settle_ms_;
  mutable std::mutex m_;
  Map current_;  // met by the scan under way
  Map earlier_;  // met by the scan before it and not yet by this one
  Counts counts_;
};

}  // namespace zv_discovery::digest
