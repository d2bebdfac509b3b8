// Probing processes for preview restarts: lsof's field output, listening ports on either
// loopback address, parents, and process groups that exist or belong to someone else.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "local_exec/preview/preview_procs.h"
#include "other_user.h"
#include "posix/unique_fd.h"

namespace {

using local_exec::Listener;

TEST(LsofOutput, Parsing) {
  struct Case {
    const char* text;
    std::vector<Listener> want;
  };
  // The first row lists port 3000 on two addresses and yields one listener. In the second, a
  // connection with "->", a service name, 70000 (above 65535) and empty ports are dropped, and a
  // missing group falls back to the pid. In the third, names before a process or after the bad pid
  // "x" are ignored, and the parent and group of process 9 do not leak into process 10. In the
  // fourth, group 0 also falls back to the pid.
  const Case cases[] = {
      {"p100\nR1\ng100\nf5\nn*:3000\nf6\nn127.0.0.1:3000\n", {{100, 1, 100, 3000}}},
      {"p7\r\nn[::1]:8080\r\nn127.0.0.1:5000->127.0.0.1:61000\r\nn*:http\r\nn*:70000\r\nn*:\r\nn*:+\r\n", {{7, 0, 7, 8080}}},
      {"n*:1\npx\nn*:2\np9\nR4\ng5\np10\nn*:3\n", {{10, 0, 10, 3}}},
      {"p+11\ng0\nn*:+4\nn*:4\n", {{11, 0, 11, 4}}},
  };
  for (const auto& c : cases) EXPECT_EQ(preview_procs::parse_lsof(c.text), c.want) << c.text;
}

// A TCP listener on a kernel-chosen port of one loopback address.
struct Server {
  explicit Server(bool v6) : fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      // Keeps the socket to IPv6 whatever the system's default is, so the check of this port
      // really tests the IPv6 side.
      int one = 1;
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
      // The zeroed address asked for port 0, which lets the kernel choose. The real number is
      // known only after bind and is read back here.
      socklen_t len = sizeof a;
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin6_port);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin_port);
    }
    ::listen(fd.get(), 4);
  }
  posix::UniqueFd fd;
  std::uint16_t port = 0;
};

TEST(OsProbe, PortsParentsAndGroups) {
  local_exec::OsProbe probe;
  Server v4(false), v6(true);
  EXPECT_TRUE(probe.listening(v4.port));
  EXPECT_TRUE(probe.listening(v6.port));
  const auto listeners = probe.listeners();
  const Listener mine{static_cast<std::uint32_t>(::getpid()), static_cast<std::uint32_t>(::getppid()),
                      static_cast<std::uint32_t>(::getpgrp()), v4.port};
  // The search compares whole values, so parent and group have to be right as well as pid and
  // port.
  EXPECT_NE(std::find(listeners.begin(), listeners.end(), mine), listeners.end());
  const std::uint16_t closed = v4.port;
  // Replacing the descriptor closes the listening socket; the port was copied first so that it can
  // be probed afterwards.
  v4.fd = posix::UniqueFd();
  EXPECT_FALSE(probe.listening(closed));

  EXPECT_EQ(probe.parent(static_cast<std::uint32_t>(::getpid())), static_cast<std::uint32_t>(::getppid()));
  // The number lies far above the process ids that Linux and macOS hand out, so no process can
  // have it.
  EXPECT_EQ(probe.parent(0x7ffffff0u), std::nullopt);
  EXPECT_TRUE(probe.cwd(static_cast<std::uint32_t>(::getpid())).has_value());
  EXPECT_TRUE(probe.group_alive(::getpgrp()));
  EXPECT_FALSE(probe.group_alive(0x7ffffff0));
  // Read before the switch of user, so that the callback probes this test's group and not one of
  // its own.
  const pid_t group = ::getpgrp();
  // Another user's group exists (EPERM) and counts as alive.
  EXPECT_EQ(testing_support::as_other_user([&] { return local_exec::OsProbe().group_alive(group) ? "alive" : "gone"; }),
            "alive");
}

}  // namespace
