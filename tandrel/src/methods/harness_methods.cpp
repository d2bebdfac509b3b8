// The harness methods: detection with the stored default, the running Claude Code sessions,
// a harness's model list and the choice of the default harness.

#include "harness/harness_manager.h"
#include "harness/harness_models.h"
#include "json/object_builder.h"
#include "methods/methods.h"
#include "params/service_params.h"
#include "rt/runtime.h"

namespace tandrel::methods {

namespace {

// Answers the harness calls by asking the harness manager or the model service held in HelperState
// and serialising what they return. The entry at the end refuses when either service is absent,
// then picks a coroutine by exact method name. Reading and storing the default kind run on the
// blocking pool, while detection, running sessions and model lists are awaited directly.
RpcError unknown_kind() { return RpcError("INVALID_ARGUMENT", "unknown harness kind"); }

awaitable<MethodResult> detect(const HelperState& state) {
  auto probing = state.harness->detect();
  std::vector<harness::Detected> items = co_await std::move(probing);
  // The default is looked up after detection has finished. It may be absent, and then nullopt goes
  // into the result beside the detected items.
  auto reading = rt::spawn_blocking([&] { return state.harness->get_default(); });
  std::optional<harness::HarnessKind> kind = co_await std::move(reading);
  harness::DetectResult result{std::move(items), kind};
  co_return result.serialize();
}

awaitable<MethodResult> running(const HelperState& state) {
  auto listing = state.harness->claude()->running();
  auto sessions = co_await std::move(listing);
  co_return json::ObjectBuilder(1).add("sessions", harness::RunningSession::list_to_value(sessions)).take();
}

awaitable<MethodResult> models(const HelperState& state, const json::Value& params) {
  auto read = parse_params<HarnessModelsParams>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // The kind is parsed before the model service is asked, so an unknown name costs no listing.
  auto kind = harness::parse_kind(read->kind);
  if (!kind) co_return std::unexpected(unknown_kind());
  auto listing = state.models->list(*kind, read->refresh);
  auto listed = co_await std::move(listing);
  if (!listed) {
    const models::ModelsError& e = listed.error();
    co_return std::unexpected(RpcError(std::string(e.code()), std::string(e.message())).with_details(e.details()));
  }
  co_return listed->serialize();
}

awaitable<MethodResult> set_default(const HelperState& state, const json::Value& params) {
  auto read = parse_params<SetDefaultHarnessParams>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  auto kind = harness::parse_kind(read->kind);
  if (!kind) co_return std::unexpected(unknown_kind());
  // The task borrows state and kind from this frame, so it must be awaited before the coroutine
  // returns.
  auto storing = rt::spawn_blocking([&] { return state.harness->set_default(*kind); });
  auto stored = co_await std::move(storing);
  if (!stored) co_return std::unexpected(RpcError("STORE", stored.error().display()));
  co_return json::Object{};
}

}  // namespace

awaitable<MethodResult> harness(Helper&, const HelperState& state, std::string_view method, const json::Value& params) {
  // Both services are required even by the calls that use one of them. This test precedes the name
  // match, so without them an unknown harness name is also answered with not_built.
  if (!state.harness || !state.models) co_return std::unexpected(not_built(method));
  if (method == "harness.detect") {
    auto call = detect(state);
    co_return co_await std::move(call);
  }
  if (method == "harness.running") {
    auto call = running(state);
    co_return co_await std::move(call);
  }
  if (method == "harness.models") {
    auto call = models(state, params);
    co_return co_await std::move(call);
  }
  if (method == "harness.set_default") {
    auto call = set_default(state, params);
    co_return co_await std::move(call);
  }
  co_return std::unexpected(unknown_method(method));
}

}  // namespace tandrel::methods
