// Session-change discovery: the object one discovery run is built from, and the four sides it
// talks to (the server, the local exec service, the stored cursor, device-link notices).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device_mux/notify_source.h"
#include "device_mux/session_feed.h"
#include "json/value.h"
#include "local_exec/discovery/discovery_cursor.h"
#include "local_exec/discovery/metrics.h"
#include "rt/clock.h"

namespace discovery {

// A failed feed page: an error text, or the mark that the server does not offer the feed.
struct ChangesError {
  bool disabled = false;
  std::string text;
};

class Api {
 public:
  virtual ~Api() = default;
  virtual boost::asio::awaitable<std::expected<ExecList, std::string>> exec_sessions(json::Value query) = 0;
  virtual boost::asio::awaitable<std::expected<ChangesResponse, ChangesError>> session_changes(
      ChangesRequest request) = 0;
  // Whose feed position this is; nothing while it cannot be known.
  virtual boost::asio::awaitable<std::optional<std::string>> scope() = 0;
  // Completes the next time the server client receives new credentials.
  virtual boost::asio::awaitable<void> token_arrived() = 0;
};

class Apply {
 public:
  virtual ~Apply() = default;
  // The complete list of sessions that should run here.
  virtual boost::asio::awaitable<void> apply(std::vector<ExecSessionRef> sessions) = 0;
  virtual bool alive() = 0;
};

class CursorStore {
 public:
  virtual ~CursorStore() = default;
  virtual std::optional<Saved> load(const std::string& scope) = 0;
  virtual void save(const std::string& scope, const Saved& saved) = 0;
  virtual void clear(const std::string& scope) = 0;
  virtual void retain_only(const std::string& scope) = 0;
};

struct DiscoveryConfig {
  std::chrono::milliseconds fallback_interval{60'000};
  std::chrono::milliseconds longpoll_pause{2'000};
  std::chrono::milliseconds disabled_for{600'000};
  std::chrono::milliseconds wake_tick{5'000};
  std::chrono::milliseconds wake_tolerance{20'000};
  std::chrono::milliseconds legacy_window{3'000};
  std::int64_t wait_seconds = 25;
  double backoff_scale = 1.0;
  std::uint32_t max_fails = 3;
};

// Time and randomness behind the task; tests replace them.
struct DiscoveryEnv {
  std::shared_ptr<rt::Clock> clock = rt::system_clock();
  std::function<double()> rand01;  // [0, 1); a seeded generator when empty
};

class Discovery {
 public:
  static std::shared_ptr<Discovery> create(std::shared_ptr<Api> api, std::shared_ptr<Apply> apply,
                                           std::shared_ptr<device_mux::NotifySource> notify,
                                           std::shared_ptr<CursorStore> cursors, DiscoveryConfig config,
                                           std::optional<std::filesystem::path> log_dir, DiscoveryEnv env = {});

  const DiscoveryConfig config;
  const std::shared_ptr<Api> api;
  const std::shared_ptr<Apply> apply;
  const std::shared_ptr<device_mux::NotifySource> notify;
  const std::shared_ptr<CursorStore> cursors;
  const std::shared_ptr<Metrics> metrics;
  rt::Clock& clock() const { return *env_.clock; }
  double rand01();

  Discovery(DiscoveryConfig c, std::shared_ptr<Api> a, std::shared_ptr<Apply> p,
            std::shared_ptr<device_mux::NotifySource> n, std::shared_ptr<CursorStore> s,
            std::optional<std::filesystem::path> log_dir, DiscoveryEnv env);

 private:
  DiscoveryEnv env_;
  std::mutex rand_m_;
  std::uint64_t rand_state_;
};

}  // namespace discovery
