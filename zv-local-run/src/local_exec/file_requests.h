// The server's file requests: one long-poll loop per sign-in that fetches them, and one task
// per request (at most four working at once) that finds the project's folder, answers and posts.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "json/value.h"
#include "local_exec/file_request.h"
#include "local_exec/fileops/folder_choice.h"
#include "rt/cancel.h"
#include "rt/clock.h"

namespace zorvick {
class Zorvick;
}
namespace devices {
class Devices;
}
namespace rt {
class Semaphore;
}

namespace local_exec {

// What the file requests need of the services around them.
struct FileRequestEnv {
  std::shared_ptr<zorvick::Zorvick> zorvick;
  // This computer's device id for the signed-in user; none when there is none.
  std::function<boost::asio::awaitable<std::optional<std::string>>()> current_device;
  // The folders that answer a request, asked in order before the synced folder.
  files::FolderSources folders;
  // This computer's synced folder of the project.
  std::function<boost::asio::awaitable<std::optional<std::filesystem::path>>(std::string project_id)> synced_folder;
  std::filesystem::path home;
  std::shared_ptr<rt::Clock> clock;  // the system clock when empty
  std::function<double()> rand01;    // random_id::rand01 when empty
  // Answers one request in its folder, on the blocking pool; by op, the commit queries or the
  // listing and reading of files when empty.
  std::function<json::Value(const std::filesystem::path& folder, const std::filesystem::path& home,
                            const FileRequest& request)>
      serve;

  // current_device and synced_folder from the device registry.
  void use_devices(std::shared_ptr<devices::Devices> devices);
};

class FileRequests : public std::enable_shared_from_this<FileRequests> {
 public:
  static constexpr std::size_t kParallel = 4;

  static std::shared_ptr<FileRequests> create(FileRequestEnv env);
  ~FileRequests();
  FileRequests(const FileRequests&) = delete;
  FileRequests& operator=(const FileRequests&) = delete;

  // Starts the poll loop unless one runs and gives the new loop's token (cancelling it stops
  // the loop as stop() does). Outside the runtime the slot is filled but no loop starts until
  // the token is cancelled. Never fails.
  std::optional<rt::CancelToken> ensure();
  // Stops the poll loop at its next wait or during its poll; answers already started finish.
  void stop();
  bool running() const;

  // The task that answers one request, holding a permit of `limit` throughout.
  static boost::asio::awaitable<void> answer(std::shared_ptr<FileRequests> self, FileRequest request,
                                             std::shared_ptr<rt::Semaphore> limit);

  const FileRequestEnv& env() const { return env_; }

 private:
  explicit FileRequests(FileRequestEnv env);
  static boost::asio::awaitable<void> poll_loop(std::weak_ptr<FileRequests> weak, rt::CancelToken cancel,
                                                std::shared_ptr<rt::Clock> clock,
                                                std::shared_ptr<rt::Semaphore> limit);

  FileRequestEnv env_;
  mutable std::mutex slot_m_;
  std::optional<rt::CancelToken> slot_;
};

class LocalExec;

// Gives the local exec service its file requests: each of its sign-in starts (ensure_files)
// starts the poll loop unless one runs, and its stop_files ends the loop.
void install_file_requests(const std::shared_ptr<LocalExec>& exec);

namespace file_requests {

// {"wait_seconds":25,"helper_version":"0.1.0","file_ops":["list","read","commits","commit"]}
json::Value poll_body();
// The requests of a poll answer; none when "requests" is missing, not a list, or holds an
// entry that cannot be read.
std::vector<FileRequest> requests_of(const json::Value& answer);
// The wait after the `failures`-th failure in a row (from 1): 1, 2, 5, 10, 30 s by count,
// times 0.5 plus `r` (clamped to 0..1), at most 30 s.
std::chrono::milliseconds retry_wait(std::uint32_t failures, double r);

}  // namespace file_requests

}  // namespace local_exec
