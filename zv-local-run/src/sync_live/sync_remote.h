// The server side of sync for one sync folder: opening its file channel and reporting
// conflicts, skipped paths and live cursors, one HTTPS request each.
#pragma once

#include <memory>
#include <string>

#include "sync_engine/run_types.h"

namespace zorvick {
class Zorvick;
}

namespace handoff {

// Holds only the folder id and the client; shared by every task syncing that folder, which may
// call it concurrently. Failures are OpenChannel errors carrying the code text.
class ZvSyncRemote final : public sync_engine::LiveRemote {
 public:
  ZvSyncRemote(std::string sync_folder_id, std::shared_ptr<zorvick::Zorvick> zorvick);

  boost::asio::awaitable<std::expected<sync_engine::ChannelTicket, sync_engine::SyncError>> open_channel() override;
  boost::asio::awaitable<std::optional<std::string>> authorization() override;
  boost::asio::awaitable<std::expected<void, sync_engine::SyncError>> report_conflict(
      const sync_engine::ConflictInfo& info) override;
  boost::asio::awaitable<std::expected<void, sync_engine::SyncError>> report_skipped(
      std::vector<sync_skipped::SkippedPath> paths) override;
  // After a 409 the cursor is sent once more without "status"; after a 400 to a body with
  // "skipped_paths", once more without them. The flag: the server holds the folder paused for
  // a reason other than a conflict.
  boost::asio::awaitable<std::expected<bool, sync_engine::SyncError>> report_cursor(
      std::string cursor, std::optional<std::vector<sync_skipped::SkippedPath>> skipped) override;

  const std::string& sync_folder_id() const { return sync_folder_id_; }

 private:
  struct Refusal {
    std::uint16_t status = 0;
    std::string code;
  };
  boost::asio::awaitable<std::expected<json::Value, Refusal>> update_folder(json::Value body);
  boost::asio::awaitable<std::expected<json::Value, Refusal>> update_cursor(
      json::Value body, const std::optional<std::vector<sync_skipped::SkippedPath>>& skipped);
  std::string folder_path() const;

  const std::string sync_folder_id_;
  const std::shared_ptr<zorvick::Zorvick> zorvick_;
};

}  // namespace handoff
