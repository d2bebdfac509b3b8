// The inotify watcher of live folders and of the inventory: a watch on every directory of a
// tree (or on one folder alone), on a thread of its own that only feeds absolute paths, in
// event order, into a channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rt/queue.h"

namespace sync_live {

// Sent instead of a path when events were lost (queue overflow, watch limit): the folder must
// be scanned whole.
inline const std::string kRescanAll;

// A folder with everything below it (folders created or moved in later too), or alone.
struct WatchedFolder {
  std::filesystem::path path;
  bool recursive = true;
};

struct Watches;

class Watcher {
 public:
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  void stop();
  // The folders whose trees are not wholly watched because the system refused a watch (the
  // watch limit, a path too long to name): what changes there is seen only by looking.
  std::vector<std::filesystem::path> unwatched() const;

 private:
  friend std::unique_ptr<Watcher> start_watcher(const std::filesystem::path& root, rt::Sender<std::string> paths);
  friend std::unique_ptr<Watcher> start_watchers(const std::vector<WatchedFolder>& folders,
                                                 rt::Sender<std::string> paths);
  Watcher() = default;
  void run(std::shared_ptr<Watches> watches, rt::Sender<std::string> paths, std::function<void()> lost);
  int fd_ = -1;
  int wake_ = -1;
  std::shared_ptr<Watches> watches_;
  std::thread thread_;
};

// Stops and destroys `watcher` on the blocking pool (here when no runtime is left): the join
// waits for its thread to finish what it was adding, and the close of its inotify descriptor
// for the kernel to let go of every watch, tens of milliseconds on a large tree.
void end_watcher(std::unique_ptr<Watcher> watcher);

// Nothing, after WARN "file watcher not started: {}", when the root cannot be watched.
std::unique_ptr<Watcher> start_watcher(const std::filesystem::path& root, rt::Sender<std::string> paths);

// Several folders on one watcher. A folder that does not exist yet is watched once it appears
// (its path is sent then), found from the folder above it; one whose tree runs into the watch
// limit is left out and named by unwatched(); lost events, and a watch refused later, send
// kRescanAll. Nothing only when inotify is refused.
std::unique_ptr<Watcher> start_watchers(const std::vector<WatchedFolder>& folders, rt::Sender<std::string> paths);

// A value that changes with anything below the folders: an entry made, removed, renamed or
// written to (its size, times or inode). The stand-in for the watches of unwatched(); costs one
// lstat per entry and reads no file.
std::uint64_t look_over(const std::vector<std::filesystem::path>& folders);

}  // namespace sync_live
