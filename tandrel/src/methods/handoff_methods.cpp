// The handoff methods: starting a move of a session between the cloud and this computer, the
// handoffs and reclaimed sessions known here, and the export of a session's local records.

#include "handoff/handoffs.h"
#include "methods/methods.h"
#include "params/service_params.h"
#include "rt/runtime.h"

namespace tandrel::methods {

namespace {

RpcError error_of(const handoff::HandoffError& e) {
  json::Value details = e.details();
  return RpcError(e.code(), e.message()).with_details(details.is_null() ? std::nullopt : std::optional<json::Value>(details));
}

awaitable<MethodResult> start(const HelperState& state, const json::Value& params) {
  auto read = parse_params<HandoffStartParams>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  auto starting = state.handoffs->start(read->session_id, read->to_side, read->local_permission_mode);
  auto view = co_await std::move(starting);
  if (!view) co_return std::unexpected(error_of(view.error()));
  co_return json::Object{{"handoff", view->serialize()}};
}

awaitable<MethodResult> export_records(const HelperState& state, const json::Value& params) {
  auto read = parse_params<HandoffExportParams>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // The session's stored events are read and written to the file on the pool.
  auto writing = rt::spawn_blocking([&] { return state.handoffs->export_to(read->session_id, read->path); });
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(RpcError(written.error().code(), written.error().message()));
  co_return json::Object{{"count", json::Value(*written)}};
}

}  // namespace

awaitable<MethodResult> handoff(Helper&, const HelperState& state, std::string_view method, const json::Value& params) {
  if (!state.handoffs) co_return std::unexpected(not_built(method));
  if (method == "handoff.start") {
    auto starting = start(state, params);
    co_return co_await std::move(starting);
  }
  if (method == "handoff.export") {
    auto exporting = export_records(state, params);
    co_return co_await std::move(exporting);
  }
  if (method == "handoff.status") {
    // The reclaimed sessions are a store read: on the pool.
    auto reading = rt::spawn_blocking([&] { return state.handoffs->status(); });
    auto status = co_await std::move(reading);
    co_return status.serialize();
  }
  co_return std::unexpected(unknown_method(method));
}

}  // namespace tandrel::methods
