// The shared record of one live folder: the state its task publishes, the cursor and last
// confirmation the desktop reads, and the command line into the task.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "rt/clock.h"
#include "rt/once_cell.h"
#include "rt/queue.h"
#include "sync/folder_status.h"
#include "sync/sync_event.h"

namespace sync_live {

// The answer a folder task owes to a flush. Dropped unanswered, it answers false.
class FlushReply {
 public:
  FlushReply() : cell_(std::make_shared<rt::OnceCell<bool>>()) {}
  FlushReply(FlushReply&&) = default;
  FlushReply& operator=(FlushReply&&) = default;
  FlushReply(const FlushReply&) = delete;
  FlushReply& operator=(const FlushReply&) = delete;
  ~FlushReply() {
    if (cell_) cell_->set(false);
  }
  void answer(bool settled) {
    if (cell_) cell_->set(settled);
  }
  std::shared_ptr<rt::OnceCell<bool>> cell() const { return cell_; }

 private:
  std::shared_ptr<rt::OnceCell<bool>> cell_;
};

// Commands to a folder task.
struct Cmd {
  struct Flush {
    FlushReply reply;  // true once the folder has settled
  };
  struct Resync {};
  struct Pause {};
  std::variant<Flush, Resync, Pause> v;
};

class FolderShared {
 public:
  FolderShared(std::string sync_folder_id, std::string project_id, std::optional<rt::Sender<SyncEvent>> events,
               std::shared_ptr<rt::Clock> clock = rt::system_clock());

  const std::string& sync_folder_id() const { return sync_folder_id_; }
  const std::string& project_id() const { return project_id_; }

  // A change of state or reason gets a new "since", a log line and a "state" event; the same
  // state and reason again change nothing. Leaving syncing/synced forgets the caught-up mark.
  void set_state(FolderSyncState state, std::optional<std::string> reason);
  FolderSyncState state() const;
  LiveFolderStatus status() const;
  // Caught up once and still syncing or synced.
  bool caught_up() const;

  void set_cursor(std::optional<std::string> cursor);
  void set_synced_at(std::optional<std::string> at);
  void set_caught_up_once(bool caught_up);
  void set_cmd(std::optional<rt::Sender<Cmd>> cmd);

  // Dropped silently without a queue or once it is closed.
  void emit(SyncEvent event) const;

  // Asks the task to settle; whether it confirmed within the limit.
  boost::asio::awaitable<bool> flush(std::chrono::milliseconds limit);

 private:
  const std::string sync_folder_id_;
  const std::string project_id_;
  std::shared_ptr<rt::Clock> clock_;

  mutable std::mutex m_;
  std::string since_;
  std::optional<std::string> reason_;
  std::optional<std::string> cursor_;
  std::optional<std::string> last_synced_at_;
  bool caught_up_once_ = false;
  FolderSyncState state_ = FolderSyncState::Offline;

  mutable std::mutex cmd_m_;
  std::optional<rt::Sender<Cmd>> cmd_;

  mutable std::mutex events_m_;
  std::optional<rt::Sender<SyncEvent>> events_;
};

}  // namespace sync_live
