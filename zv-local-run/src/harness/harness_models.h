// The model lists of Claude Code and Codex: the agent is started in a query mode that sends no
// prompt and saves no session, asked for its models, and ended with its whole process group.
// A good list is kept per kind for ten minutes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "harness/detect.h"
#include "harness/models_error.h"
#include "harness/models_result.h"
#include "proc/child.h"
#include "rt/mutex.h"

namespace models {

// The query command of the agent at `program`: Claude Code's stream-json mode, or Codex's
// "app-server"; the API-key variables left out, the temporary folder as working directory.
proc::Command probe_command(const std::filesystem::path& program, bool codex);

}  // namespace models

namespace harness {

using models::ModelsError;

class HarnessModels {
 public:
  HarnessModels(harness::DetectOptions detect, std::chrono::milliseconds probe_timeout,
                std::chrono::milliseconds cache_ttl);

  // Calls for one kind are served one after the other; a cached list younger than the TTL is
  // answered without starting anything unless `refresh` is set.
  boost::asio::awaitable<std::expected<harness::ModelsResult, ModelsError>> list(harness::HarnessKind kind,
                                                                                 bool refresh);

 private:
  struct Cached {
    std::vector<harness::HarnessModel> models;
    std::chrono::steady_clock::time_point stored_at;
    std::int64_t fetched_at = 0;
  };
  struct Slot {
    rt::Mutex lock;
    std::optional<Cached> cached;  // guarded by `lock`
  };

  std::shared_ptr<Slot> slot(harness::HarnessKind kind);
  boost::asio::awaitable<std::expected<std::vector<harness::HarnessModel>, ModelsError>> fetch(
      harness::HarnessKind kind);

  harness::DetectOptions detect_;
  std::chrono::milliseconds probe_timeout_;
  std::chrono::milliseconds cache_ttl_;
  std::mutex slots_m_;
  std::map<harness::HarnessKind, std::shared_ptr<Slot>> slots_;
};

}  // namespace harness
