// Random ids made here: a version-4 UUID as 32 lower-case hex digits, and a uniform number.
#pragma once

#include <string>

namespace random_id {

std::string uuid_hex();

// Uniform in [0, 1): the jitter of reconnects and paced starts.
double rand01();

}  // namespace random_id
