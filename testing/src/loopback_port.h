// Loopback TCP ports for tests that start servers: one free now, and whether one accepts.
#pragma once

#include <cstdint>

namespace testing_support {

// A port of 127.0.0.1 that nothing listened on when it was picked.
std::uint16_t free_loopback_port();
// True when a connection to 127.0.0.1 on the port is accepted.
bool loopback_listening(std::uint16_t port);

}  // namespace testing_support
