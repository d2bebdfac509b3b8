// "helper.shutdown" and the services' stop at the end of input.

#include "harness/claude_code_harness.h"
#include "harness/harness_manager.h"
#include "devices/heartbeat.h"
#include "sync_live/live_sync.h"
#include "device_mux/device_mux.h"
#include "helper.h"
#include "local_exec/local_exec.h"
#include "local_exec/records/exec_records.h"
#include "m3/m3.h"
#include "local_runs/local_runs.h"
#include "params/host_params.h"
#include "params/parse_params.h"

namespace tandrel {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::milliseconds kRecordsFlush{4'000};
constexpr std::chrono::milliseconds kEventsStored{4'000};

}  // namespace

asio::awaitable<MethodResult> Helper::shutdown(const HelperState& state, const json::Value& params) {
  // Unreadable params are refused like any other method's, and the helper keeps serving.
  auto read = parse_params<ShutdownParams>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  std::string mode = read->mode.value_or("now");
  if (mode != "now" && mode != "after_turn") {
    co_return std::unexpected(RpcError("INVALID_ARGUMENT", "mode must be now or after_turn"));
  }
  lifecycle_->planned(mode);
  auto stopping = stop_services(state, StopCause::Shutdown, mode == "after_turn");
  co_await std::move(stopping);
  {
    std::lock_guard lock(shutting_down_mutex_);
    shutting_down_ = true;
  }
  co_return json::Object{};
}

asio::awaitable<void> Helper::stop_services(const HelperState& state, StopCause cause, bool after_turn) {
  // Run-event forwarding, live sync, local exec sessions, then (for "helper.shutdown") the
  // heartbeat, the device multiplexer and the agent processes, in this order, as each service
  // is built into the state.
  if (state.local_runs) state.local_runs->stop_forwarding();
  if (state.live_sync) state.live_sync->stop_all("shutdown");
  if (state.local_exec) state.local_exec->stop_all_with("shutdown");
  if (state.m3) {
    // What the sessions' requests left queued, the final records of the jobs just ended
    // included, goes out before the helper does (a job gets its kill's grace to end).
    if (auto records = state.m3->exec_records()) {
      auto flushing = records->flush(kRecordsFlush);
      co_await std::move(flushing);
    }
  }
  // The end of input leaves the heartbeat to the process's exit.
  if (cause == StopCause::Shutdown && state.heartbeat) state.heartbeat->stop();
  device_mux::uninstall();  // both causes: after local exec, before the agent processes
  if (state.harness && state.harness->claude()) {
    // The end of input stops at once; "helper.shutdown" "after_turn" lets running turns end first.
    auto stopping = state.harness->claude()->stop_all(cause == StopCause::Shutdown && after_turn);
    co_await std::move(stopping);
  }
  if (state.local_runs) {
    // The runs' events are stored by a writer of their own: what the agents said last, as they
    // ended, reaches the state file before the helper goes.
    auto storing = state.local_runs->events_stored(kEventsStored);
    co_await std::move(storing);
  }
}

}  // namespace tandrel
