// "auth.set" (also the "auth" member any request may carry) and "auth.clear": hand the
// desktop's credentials to the server client and start or stop the signed-in services.

#include "devices/heartbeat.h"
#include "device_mux/device_mux.h"
#include "device_mux/zv_remote.h"
#include "helper.h"
#include "inventory/inventory.h"
#include "local_exec/local_exec.h"
#include "local_runs/local_runs.h"
#include "m3/m3.h"
#include "sync_live/live_sync.h"
#include "sync_live/sync_once.h"
#include "params/host_params.h"
#include "params/parse_params.h"
#include "unicode/text.h"
#include "zorvick/client.h"
#include "zorvick/jwt.h"

namespace tandrel {

namespace asio = boost::asio;

asio::awaitable<MethodResult> Helper::set_auth(const json::Value& params) {
  auto read = parse_params<Auth>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  auto state = this->state();
  if (!state) co_return std::unexpected(std::move(state.error()));
  const HelperState& s = **state;
  const Auth& a = *read;

  std::optional<std::string> user_id;
  if (a.user_id) {
    std::string_view trimmed = unicode::trim(*a.user_id);
    if (!trimmed.empty()) user_id = std::string(trimmed);
  }
  if (!user_id) user_id = zorvick::jwt_sub(a.access_token);
  if (!user_id) {
    co_return std::unexpected(RpcError("INVALID_ARGUMENT", "access_token is not a JWT and no user_id given"));
  }

  auto stored = s.zorvick->set_credentials(a.access_token, a.expires_at, *user_id);
  auto set = co_await std::move(stored);
  if (!set) co_return std::unexpected(RpcError(set.error().code(), set.error().message()));

  auto starting = start_signed_in(s);
  co_await std::move(starting);

  json::Object reply;
  reply.push_back("user_id", *user_id);
  reply.push_back("expires_at", a.expires_at);
  co_return reply;
}

asio::awaitable<void> Helper::start_signed_in(const HelperState& s) {
  // The heartbeat, the device multiplexer, run-event forwarding, periodic live sync, the
  // throttled resumption of local exec sessions and the inventory's sign-in task start here,
  // in this order, as each service is built into the state.
  if (s.heartbeat) s.heartbeat->start();  // keeps the one task when it already runs
  if (s.devices) {
    auto options = device_mux::MuxOptions::defaults();
    options.helper_version = std::string(kBuildVersion);
    // The slot keeps the multiplexer; an installed one is kept (and only woken).
    (void)device_mux::install(std::make_shared<device_mux::ZvDeviceMuxRemote>(s.zorvick, s.devices),
                              std::move(options));
  }
  if (s.local_runs) s.local_runs->start_forwarding();  // keeps the one task when it already runs
  if (s.live_sync) s.live_sync->start_periodic();
  // The file-request poller on every sign-in; a resumption at most once in 10 s.
  if (s.local_exec) s.local_exec->resume_all_throttled();
  if (s.inventory) s.inventory->on_signed_in();
  co_return;
}

asio::awaitable<MethodResult> Helper::clear_auth(const HelperState& s) {
  // Run-event forwarding, live sync, one-shot sync runs and local exec sessions ("signed_out"),
  // the inventory's sign-out, the heartbeat and the device multiplexer stop here first, as each
  // is built.
  // That sign-in's reporters end and what they hold is dropped: nothing recorded under one
  // account is posted with the next account's token.
  if (s.local_runs) s.local_runs->stop_forwarding();
  if (s.live_sync) s.live_sync->stop_all("signed_out");
  if (s.sync_once) s.sync_once->stop_all();
  if (s.local_exec) s.local_exec->stop_all_with("signed_out");
  if (s.inventory) {
    auto signing_out = s.inventory->on_signed_out();
    co_await std::move(signing_out);
  } else if (s.m3) {
    s.m3->sign_out(s.local_exec.get());
  }
  if (s.heartbeat) s.heartbeat->stop();
  device_mux::uninstall();
  auto signing_out = s.zorvick->sign_out();
  co_await std::move(signing_out);
  co_return json::Object{};
}

}  // namespace tandrel
