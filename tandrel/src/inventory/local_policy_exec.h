// The local exec service as the policy task drives it: the migration of stored grants, the
// exec switch, live policy changes and the stop of every channel.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

#include "inventory/policy_task.h"

namespace local_exec {
class LocalExec;
}

namespace inventory {

// Resumes the granted sessions after the policy is known.
using ResumeAll = std::function<boost::asio::awaitable<void>()>;

std::shared_ptr<PolicyExec> policy_exec(std::shared_ptr<local_exec::LocalExec> exec, ResumeAll resume = {});

}  // namespace inventory
