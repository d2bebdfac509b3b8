// Named steps of work whose effects must outlast a kill (moving a user's versions, a handoff's
// drive, unpacking a session), where a test stops the process as a kill would and looks at what
// the next start makes of it.
#pragma once

#include <functional>
#include <string_view>

namespace rt {

// Runs the test's hook when one is set. For end-to-end tests of the binary: when the
// environment's TANDREL_CRASH_PAUSE is "step=file" for this step, the file is made and the step
// waits (at most a minute) until the test removes it; when TANDREL_CRASH_AT names this step, the
// process kills itself here with SIGKILL. Otherwise nothing.
void crash_point(std::string_view step);

// A seam for tests; never set in the program.
void set_crash_hook(std::function<void(std::string_view step)>* hook);

}  // namespace rt
