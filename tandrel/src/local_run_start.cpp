// "local_run.start" and the automatic resume of local runs.

#include "local_run_start.h"

#include "harness/harness_manager.h"
#include "local_runs/local_runs.h"
#include "logging/log.h"
#include "params/parse_params.h"
#include "params/service_params.h"
#include "rt/runtime.h"
#include "zorvick/client.h"
#include "zorvick/request_path.h"

namespace tandrel {

namespace asio = boost::asio;

namespace {
// Starts a local run for a session, on request or as an automatic resume. local_run_start settles
// the harness, registers the run, delivers the initial message and then replays what was held; a
// failure in the first two steps returns before any delivery. auto_resume reads the session from
// the server, goes through the same start and reports the outcome as events.
constexpr std::string_view kLog = "local_run";
}  // namespace

RpcError rpc_of(const local_runs::LocalRunError& e) { return RpcError(e.code(), e.message()).with_details(e.details()); }

asio::awaitable<MethodResult> local_run_start(const HelperState& state, json::Value params) {
  auto read = parse_params<LocalRunStartParams>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  LocalRunStartParams p = std::move(*read);
  std::optional<harness::HarnessKind> given;
  if (p.harness) {
    given = harness::parse_kind(*p.harness);
    if (!given) co_return std::unexpected(RpcError("INVALID_ARGUMENT", "unknown harness"));
  }

  // Without a harness manager this name is registered with no version, and nothing is detected or
  // checked.
  std::string harness_name = "claude_code";
  std::optional<std::string> version;
  if (state.harness) {
    auto detecting = state.harness->detect();
    std::vector<harness::Detected> list = co_await std::move(detecting);
    // The harness named in the request comes first, then the stored default; with neither, the
    // caller has to choose.
    std::optional<harness::HarnessKind> kind = given;
    if (!kind) {
      // The default is a store read: on the pool, where a synced commit may hold the store.
      auto reading = rt::spawn_blocking([&] { return state.harness->get_default(); });
      kind = co_await std::move(reading);
    }
    std::optional<harness::PrepareError> refused;
    if (!kind) {
      refused = harness::PrepareError{harness::PrepareError::ChoiceNeeded{list}};
      // The choice is announced as an event with the detected list, besides the error returned
      // below.
      state.local_runs->emit(local_runs::LocalRunEvent{local_runs::LocalRunEvent::HarnessChoiceNeeded{p.session_id, list}});
    } else if (auto checked = harness::HarnessManager::check_target(list, *kind); !checked) {
      refused = std::move(checked.error());
    } else {
      // Recorded only after the check has passed. Name and version come from the checked result,
      // so the run is registered with what was verified.
      state.harness->record_choice(p.session_id, checked->first);
      harness_name = std::string(harness::name(checked->first));
      version = checked->second;
    }
    if (refused) {
      co_return std::unexpected(RpcError(std::string(refused->code()), "local harness not ready").with_details(refused->serialize()));
    }
  }

  auto registering = state.local_runs->register_run(state.devices, p.session_id, harness_name, version, p.model,
                                                    p.initial_message);
  auto run = co_await std::move(registering);
  if (!run) co_return std::unexpected(rpc_of(run.error()));

  // The initial message goes ahead of the held ones, and both need the run to be registered.
  if (p.initial_message) {
    auto delivering = state.local_runs->deliver_initial(p.session_id, *p.initial_message);
    co_await std::move(delivering);
  }
  auto replaying = state.local_runs->replay_held(p.session_id);
  co_await std::move(replaying);

  json::Object reply{{"run_id", run->run_id},
                     {"control_epoch", json::Value::i64(run->control_epoch)},
                     {"harness", harness_name}};
  // An unknown version is written as null, so the member is present in each reply.
  reply.push_back("harness_version", version ? json::Value(*version) : json::Value());
  co_return json::Value(std::move(reply));
}

asio::awaitable<void> auto_resume(std::weak_ptr<Helper> weak, std::string session_id) {
  std::shared_ptr<Helper> helper = weak.lock();
  if (!helper) co_return;
  auto state = helper->state();
  if (!state) co_return;
  // `helper` and `state` stay in the coroutine's frame, which keeps this reference usable across
  // the awaits below.
  const HelperState& s = **state;
  json::Object params{{"session_id", session_id}};
  auto reading = s.zorvick->request(zorvick::Method::Get, "/v1/sessions/" + zorvick::path_segment(session_id));
  auto session = co_await std::move(reading);
  // A failed read does not stop the resume: the start is then tried with the session id alone.
  // When the read succeeds, a "control_side" that is missing or not a string counts as not local,
  // and what was held is dropped without an event.
  if (session) {
    const json::Value* side = session->find("control_side");
    if (!side || !side->is_string() || side->as_string() != "local") {
      s.local_runs->drop_held(session_id);
      co_return;
    }
    // The session's harness is checked like one from a request, so an unknown name ends as
    // INVALID_ARGUMENT. Without it the stored default applies.
    if (const json::Value* h = session->find("harness"); h && h->is_string()) params.push_back("harness", h->as_string());
  }
  auto starting = local_run_start(s, json::Value(std::move(params)));
  auto started = co_await std::move(starting);
  if (started) {
    s.local_runs->emit(local_runs::LocalRunEvent{local_runs::LocalRunEvent::Resumed{session_id}});
    co_return;
  }
  logging::warn(kLog, "auto resume failed", {{"code", started.error().code}});
  // Nothing will replay the held messages after a failed start, so they are dropped and the event
  // carries the error's code.
  s.local_runs->drop_held(session_id);
  s.local_runs->emit(local_runs::LocalRunEvent{local_runs::LocalRunEvent::DeliveryFailed{session_id, "message", started.error().code}});
}

}  // namespace tandrel
