// The CPU time of the whole process, every thread of it, for benchmarks that set what a
// transfer costs beside how long it took.
#pragma once

namespace testing_support {

// Seconds of CPU the process has used so far, in user and system mode together.
double process_cpu_seconds();

}  // namespace testing_support
