// The file watcher of a live folder: inotify on every directory of the folder, on a thread of
// its own that only feeds absolute paths, in event order, into the folder task's channel.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "rt/queue.h"

namespace sync_live {

// Sent instead of a path when events were lost (queue overflow, watch limit): the folder must
// be scanned whole.
inline const std::string kRescanAll;

class Watcher {
 public:
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  void stop();

 private:
  friend std::unique_ptr<Watcher> start_watcher(const std::filesystem::path& root, rt::Sender<std::string> paths);
  Watcher() = default;
  int fd_ = -1;
  int wake_ = -1;
  std::thread thread_;
};

// Nothing, after WARN "file watcher not started: {}", when the root cannot be watched.
std::unique_ptr<Watcher> start_watcher(const std::filesystem::path& root, rt::Sender<std::string> paths);

}  // namespace sync_live
