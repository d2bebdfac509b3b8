// Starting a local run for "local_run.start" and for the automatic resume of a session whose
// forwards arrive while no run is up here.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "helper.h"
#include "local_runs/local_run_error.h"

namespace tandrel {

// The method error of a local run's failure: its code, message and details.
RpcError rpc_of(const local_runs::LocalRunError& e);

// Chooses and checks the harness, registers and activates the run, hands over the first
// message and the held forwards; {"run_id","control_epoch","harness","harness_version"}.
boost::asio::awaitable<MethodResult> local_run_start(const HelperState& state, json::Value params);

// The resume hook's task: starts the session's run when the server says it is under local
// control; "resumed", or "delivery_failed" with the error's code.
boost::asio::awaitable<void> auto_resume(std::weak_ptr<Helper> helper, std::string session_id);

}  // namespace tandrel
