// Makes one kernel call named on the command line and prints "ok" (or what it read) or the
// errno's name, for the tests of what a sandboxed command may do: "kernel-calls CALL [NAME]".

#include <linux/io_uring.h>
#include <linux/keyctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

int report(long r) {
  if (r < 0) {
    std::printf("%s\n", strerrorname_np(errno));
    return 1;
  }
  std::printf("ok\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string_view call = argv[1];
  const char* name = argc > 2 ? argv[2] : "kernel-calls";
  int pair[2];
  if (call == "unix") return report(::socket(AF_UNIX, SOCK_STREAM, 0));
  // AF_UNIX with the high half of the register set: the kernel reads only the low 32 bits.
  if (call == "unix-high") return report(::syscall(SYS_socket, (1L << 32) | AF_UNIX, SOCK_STREAM, 0));
  if (call == "inet") return report(::socket(AF_INET, SOCK_STREAM, 0));
  if (call == "pair-stream") return report(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
  if (call == "pair-dgram") return report(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair));
  if (call == "io-uring") {
    io_uring_params params{};
    return report(::syscall(SYS_io_uring_setup, 1, &params));
  }
  if (call == "keyring") return report(::syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0));
  if (call == "add-key") {
    return report(::syscall(SYS_add_key, "user", name, "PLANTED", 7, KEY_SPEC_SESSION_KEYRING));
  }
  if (call == "read-key") {
    const long id = ::syscall(SYS_keyctl, KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, "user", name, 0);
    if (id < 0) return report(id);
    char buf[256];
    const long n = ::syscall(SYS_keyctl, KEYCTL_READ, id, buf, sizeof buf);
    if (n < 0) return report(n);
    std::printf("%.*s\n", static_cast<int>(std::min<long>(n, sizeof buf)), buf);
    return 0;
  }
#if defined(__x86_64__)
  // The x32 ABI's number of socket(2).
  if (call == "x32") return report(::syscall(0x40000000 | SYS_socket, AF_UNIX, SOCK_STREAM, 0));
  if (call == "i386") {  // getpid through the 32-bit entry
    long r;
    asm volatile("int $0x80" : "=a"(r) : "a"(20L) : "memory");
    return report(r);
  }
#endif
  return 2;
}
