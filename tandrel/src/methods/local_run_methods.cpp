// The local-run method family: start, send, answer an approval, stop, status.

#include "harness/harness_manager.h"
#include "local_run_start.h"
#include "local_runs/local_runs.h"
#include "methods/methods.h"
#include "params/service_params.h"
#include "rt/runtime.h"

namespace tandrel::methods {

namespace {

// The answer of send and answer_approval when active_uplink finds nothing for the session. Both
// check before handing over, so in that case the message or answer never reaches the local-run
// service.
RpcError no_local_run() { return RpcError("NO_LOCAL_RUN", "no local run for this session on this device"); }

// Accepted covers the record of the desktop's message or answer: a store that cannot keep it
// makes the reply its error.
MethodResult accepted_once_stored(const std::expected<void, local_runs::LocalRunError>& handed) {
  if (!handed) return std::unexpected(rpc_of(handed.error()));
  return json::Value(json::Object{{"accepted", true}});
}

}  // namespace

awaitable<MethodResult> local_run(Helper&, const HelperState& state, std::string_view method, const json::Value& params) {
  if (method == "local_run.status") {
    if (!state.local_runs) co_return std::unexpected(not_built(method));
    auto reading = state.local_runs->status();
    auto status = co_await std::move(reading);
    co_return status.serialize();
  }
  // Start is absent from these checks because local_run_start receives the raw params; for it a
  // missing service is reported before anything about the params.
  std::optional<RpcError> refused;
  if (method == "local_run.send") refused = params_refusal<LocalRunSendParams>(params);
  if (method == "local_run.stop") refused = params_refusal<SessionIdParams>(params);
  if (method == "local_run.answer_approval") refused = params_refusal<AnswerApprovalParams>(params);
  if (refused) co_return std::unexpected(std::move(*refused));
  if (!state.local_runs) co_return std::unexpected(not_built(method));

  if (method == "local_run.start") {
    auto starting = local_run_start(state, params);
    co_return co_await std::move(starting);
  }
  if (method == "local_run.send") {
    // Dereferencing without a test holds because params_refusal has already read the same params
    // as the same type and returned on failure. A new arm that parses this way needs its own line
    // in the checks above.
    auto p = *parse_params<LocalRunSendParams>(params);
    if (!state.local_runs->active_uplink(p.session_id)) co_return std::unexpected(no_local_run());
    auto handing = state.local_runs->send(p.session_id, std::move(p.message));
    auto sent = co_await std::move(handing);
    co_return accepted_once_stored(sent);
  }
  if (method == "local_run.answer_approval") {
    auto p = *parse_params<AnswerApprovalParams>(params);
    if (!state.local_runs->active_uplink(p.session_id)) co_return std::unexpected(no_local_run());
    auto handing = state.local_runs->answer_approval(p.session_id, std::move(p.args));
    auto answered = co_await std::move(handing);
    co_return accepted_once_stored(answered);
  }
  if (method == "local_run.stop") {
    auto p = *parse_params<SessionIdParams>(params);
    // This shared_ptr keeps the harness alive in the coroutine frame while stop is awaited. With
    // no harness the stop is skipped, but the release below still runs.
    std::shared_ptr<harness::LocalHarness> harness = state.local_runs->harness();
    if (harness) {
      auto stopping = harness->stop(p.session_id);
      co_await std::move(stopping);
    }
    // It removes the run's delivered ids from the store: on the pool.
    auto releasing = rt::spawn_blocking([&] { state.local_runs->release(p.session_id); });
    // The pool task holds `state` and `p` by reference, so it has to finish before this frame
    // ends. Release comes after the harness stop has returned.
    co_await std::move(releasing);
    co_return json::Object{};
  }
  co_return std::unexpected(unknown_method(method));
}

}  // namespace tandrel::methods
