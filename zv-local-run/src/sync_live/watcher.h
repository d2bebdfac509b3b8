// The inotify watcher of live folders and of the inventory: a watch on every directory of a
// tree (or on one folder alone), on a thread of its own that only feeds absolute paths, in
// event order, into a channel.
#pragma once

#include <atomic>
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

 private:
  friend std::unique_ptr<Watcher> start_watcher(const std::filesystem::path& root, rt::Sender<std::string> paths);
  friend std::unique_ptr<Watcher> start_watchers(const std::vector<WatchedFolder>& folders,
                                                 rt::Sender<std::string> paths);
  Watcher() = default;
  void run(std::shared_ptr<Watches> watches, rt::Sender<std::string> paths, std::function<void()> lost);
  int fd_ = -1;
  int wake_ = -1;
  std::thread thread_;
};

// Nothing, after WARN "file watcher not started: {}", when the root cannot be watched.
std::unique_ptr<Watcher> start_watcher(const std::filesystem::path& root, rt::Sender<std::string> paths);

// Several folders on one watcher. A folder that does not exist yet is watched once it appears
// (its path is sent then), found from the folder above it; one that cannot be watched, or
// whose tree runs into the watch limit, is left out; lost events send kRescanAll. Nothing only
// when inotify is refused.
std::unique_ptr<Watcher> start_watchers(const std::vector<WatchedFolder>& folders, rt::Sender<std::string> paths);

}  // namespace sync_live
