// The crash points under the names the sync code calls them by.
#pragma once

#include "rt/crash_point.h"

namespace sync_engine {

using rt::crash_point;
using rt::set_crash_hook;

}  // namespace sync_engine
