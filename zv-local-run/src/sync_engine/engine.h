// One tier-A sync of one project folder: connections to the cloud runner over the file
// channel, each a full compare and the transfers that bring both sides into step, until both
// agree or the run fails.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "chan/link.h"
#include "net/proxy_route.h"
#include "rt/cancel.h"
#include "rt/clock.h"
#include "sync_engine/plan.h"
#include "sync_engine/run_types.h"

namespace sync_engine {

class SyncEngine {
 public:
  SyncEngine(std::filesystem::path root, SyncOptions options, std::shared_ptr<SyncRemote> remote,
             std::shared_ptr<rt::Clock> clock = rt::system_clock());

  SyncEngine& on_progress(std::function<void(Progress)> cb);
  SyncEngine& on_conflict(std::function<void(const ConflictInfo&)> cb);
  // The proxy route of direct channel connections; the process-wide one when unset.
  SyncEngine& resolver(std::shared_ptr<const proxy::Resolver> r);

  std::optional<std::uint64_t> learned_limit() const;
  void learn_limit(std::uint64_t limit);
  const rt::CancelToken& cancel_token() const { return cancel_; }

  // The base is updated in place as files settle, also when the run fails.
  boost::asio::awaitable<std::expected<SyncSummary, SyncError>> run(SyncBase& base);

  const std::filesystem::path& root() const { return root_; }
  const SyncOptions& options() const { return options_; }
  SyncRemote& remote() { return *remote_; }
  rt::Clock& clock() { return *clock_; }
  const std::shared_ptr<rt::Clock>& shared_clock() const { return clock_; }
  const std::function<void(Progress)>& progress_cb() const { return on_progress_; }
  const std::function<void(const ConflictInfo&)>& conflict_cb() const { return on_conflict_; }
  const std::shared_ptr<const proxy::Resolver>& route() const { return resolver_; }
  ParkBook& park_book() { return *parked_; }

 private:
  std::filesystem::path root_;
  SyncOptions options_;
  std::shared_ptr<SyncRemote> remote_;
  std::shared_ptr<rt::Clock> clock_;
  rt::CancelToken cancel_;
  std::function<void(Progress)> on_progress_;
  std::function<void(const ConflictInfo&)> on_conflict_;
  std::shared_ptr<const proxy::Resolver> resolver_;
  std::shared_ptr<ParkBook> parked_;
  mutable std::mutex limit_m_;
  std::optional<std::uint64_t> learned_;
};

// The link of one connection, a close code to treat it as closed with, or a failure.
using OpenResult = std::variant<chan::Link, Closed, SyncError>;
boost::asio::awaitable<OpenResult> open_socket(SyncEngine& engine, const ChannelTicket& ticket);

}  // namespace sync_engine
