// Loopback TCP ports for tests and benchmarks that start servers: one free now, a listening
// socket, a connection, and whether a port accepts.
#pragma once

#include <cstdint>

namespace testing_support {

// A port of 127.0.0.1 that nothing was bound to when it was picked, below the system's ephemeral
// range (where no connection's local end takes it meanwhile) when there is room.
std::uint16_t free_loopback_port();
// A socket listening on 127.0.0.1 at a port the system picks, which is written to `port`.
int listen_on_loopback(std::uint16_t& port);
// A socket connected to 127.0.0.1 on the port; -1 when the connection is refused.
int connect_loopback(std::uint16_t port);
// True when a connection to 127.0.0.1 on the port is accepted.
bool loopback_listening(std::uint16_t port);

}  // namespace testing_support
