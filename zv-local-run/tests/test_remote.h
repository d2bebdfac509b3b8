// A scripted sync remote for tests of full runs, live folders, one-shot runs and peeks: it hands
// out a channel ticket (or scripted refusals) and keeps every report it takes (some may be refused).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sync_engine/run_types.h"

namespace testing_support {

// The ticket of a channel at `url`: ticket "tk", filter rules version 2.
inline sync_engine::ChannelTicket channel_ticket(std::string url) {
  sync_engine::ChannelTicket t;
  t.channel_url = std::move(url);
  t.ticket = "tk";
  t.filter_rules_version = "2";
  return t;
}

inline sync_engine::SyncError open_refusal(std::string code) {
  return sync_engine::SyncError{sync_engine::SyncError::Kind::OpenChannel, std::move(code), std::nullopt};
}

class TestRemote final : public sync_engine::LiveRemote {
 public:
  TestRemote() = default;
  explicit TestRemote(std::string url) : ticket(channel_ticket(std::move(url))) {}

  // The scripted refusals first, then "ENV_NOT_READY:attaching" while `attaching` is set, then
  // the ticket.
  boost::asio::awaitable<std::expected<sync_engine::ChannelTicket, sync_engine::SyncError>> open_channel() override {
    std::lock_guard lock(m_);
    ++opens_;
    if (!refusals.empty()) {
      sync_engine::SyncError e = refusals.front();
      refusals.pop_front();
      co_return std::unexpected(e);
    }
    if (attaching) co_return std::unexpected(open_refusal("ENV_NOT_READY:attaching"));
    co_return ticket;
  }
  boost::asio::awaitable<std::optional<std::string>> authorization() override {
    std::lock_guard lock(m_);
    co_return auth;
  }
  // The scripted refusals first; then each report is kept.
  boost::asio::awaitable<std::expected<void, sync_engine::SyncError>> report_conflict(
      const sync_engine::ConflictInfo& info) override {
    std::lock_guard lock(m_);
    if (!report_refusals.empty()) {
      sync_engine::SyncError e = report_refusals.front();
      report_refusals.pop_front();
      co_return std::unexpected(e);
    }
    conflicts_.push_back(info);
    co_return std::expected<void, sync_engine::SyncError>{};
  }
  boost::asio::awaitable<std::expected<void, sync_engine::SyncError>> report_skipped(
      std::vector<sync_skipped::SkippedPath>) override {
    co_return std::expected<void, sync_engine::SyncError>{};
  }
  // Answers whether the server holds the folder paused: `paused`.
  boost::asio::awaitable<std::expected<bool, sync_engine::SyncError>> report_cursor(
      std::string cursor, std::optional<std::vector<sync_skipped::SkippedPath>>) override {
    std::lock_guard lock(m_);
    cursors_.push_back(std::move(cursor));
    co_return paused;
  }

  int opens() const {
    std::lock_guard lock(m_);
    return opens_;
  }
  std::vector<sync_engine::ConflictInfo> conflicts() const {
    std::lock_guard lock(m_);
    return conflicts_;
  }
  std::vector<std::string> cursors() const {
    std::lock_guard lock(m_);
    return cursors_;
  }

  // Set these before the remote is in use, or while nothing opens a channel.
  std::expected<sync_engine::ChannelTicket, sync_engine::SyncError> ticket;
  std::optional<std::string> auth = "Bearer tok";
  std::deque<sync_engine::SyncError> refusals;
  std::deque<sync_engine::SyncError> report_refusals;
  std::atomic<bool> attaching = false;
  bool paused = false;

 private:
  mutable std::mutex m_;
  int opens_ = 0;
  std::vector<sync_engine::ConflictInfo> conflicts_;
  std::vector<std::string> cursors_;
};

}  // namespace testing_support
