// The public-address rule for attachment links and the resolution that enforces it.
#include "local_exec/fileops/public_addr.h"

#include <netdb.h>
#include <sys/socket.h>

#include "rt/runtime.h"

namespace ip = boost::asio::ip;

namespace public_addr {
namespace {

bool public_v4(std::uint32_t n) {
  const unsigned a = n >> 24, b = (n >> 16) & 0xFF;
  auto in = [n](std::uint32_t net, int bits) { return (n >> (32 - bits)) == (net >> (32 - bits)); };
  if (a == 10 || a == 127 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168)) return false;
  if (n == 0 || n == 0xFFFFFFFFu || (a >= 224 && a <= 239) || (a == 169 && b == 254)) return false;
  if (in(0x64400000, 10) || in(0xC0000000, 24) || in(0xC0000200, 24) || in(0xC0586300, 24) ||
      in(0xC6120000, 15) || in(0xC6336400, 24) || in(0xCB007100, 24)) {
    return false;
  }
  return n < 0xF0000000u && n >= 0x01000000u;
}

}  // namespace

bool public_addr(const ip::address& addr) {
  if (addr.is_v4()) return public_v4(addr.to_v4().to_uint());
  const auto b = addr.to_v6().to_bytes();
  // Compares whole bytes, then the leading bits of the last one. With {0xFE, 0x80} and 10, the
  // second byte is masked by 0xC0, so fe80 to febf match. `head` must cover all `bits`, since
  // bytes it does not list are not compared.
  auto prefix = [&b](std::initializer_list<unsigned> head, int bits) {
    int i = 0;
    for (unsigned byte : head) {
      const int take = std::min(8, bits - 8 * i);
      if (take <= 0) break;
      const unsigned mask = (0xFFu << (8 - take)) & 0xFF;
      if ((b[i] & mask) != (byte & mask)) return false;
      ++i;
    }
    return true;
  };
  bool mapped = true;
  for (int i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
  if (mapped && b[10] == 0xFF && b[11] == 0xFF) {
    return public_v4((std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) | b[15]);
  }
  bool zero15 = true;
  for (int i = 0; i < 15; ++i) zero15 = zero15 && b[i] == 0;
  // The unspecified address :: and the loopback ::1.
  if (zero15 && (b[15] == 0 || b[15] == 1)) return false;
  if (prefix({0xFE, 0x80}, 10) || b[0] == 0xFF) return false;
  if (prefix({0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0}, 96)) return false;
  if (prefix({0x00, 0x64, 0xFF, 0x9B, 0x00, 0x01}, 48)) return false;
  if (prefix({0x01, 0x00, 0, 0, 0, 0, 0, 0}, 64)) return false;
  if (prefix({0x20, 0x01, 0x00}, 23)) return false;
  if (prefix({0xFE, 0xC0}, 10) || prefix({0xFC}, 7) || prefix({0x20, 0x02}, 16)) return false;
  if (prefix({0x20, 0x01, 0x0D, 0xB8}, 32)) return false;
  // The rules list what is refused, so a special range not named above counts as public.
  return true;
}

std::expected<std::vector<ip::tcp::endpoint>, std::string> resolve_public_blocking(const std::string& host,
                                                                                   std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // The port goes in as the service text, so the resolver writes it into each address and the
  // endpoints copied below already carry it.
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || res == nullptr) {
    return std::unexpected(std::string(kResolveFailed));
  }
  std::vector<ip::tcp::endpoint> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    ip::tcp::endpoint ep;
    // Only these two families fit the endpoint's storage; others are passed over.
    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) {
      std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
      ep.resize(ai->ai_addrlen);
      out.push_back(ep);
    }
  }
  ::freeaddrinfo(res);
  if (out.empty()) return std::unexpected(std::string(kResolveFailed));
  // One address that is not public refuses the whole list, even beside public ones. The check
  // holds for the endpoints returned, so connect to those: looking the name up again may give
  // others.
  for (const auto& ep : out) {
    if (!public_addr(ep.address())) return std::unexpected(std::string(kNotPublic));
  }
  return out;
}

boost::asio::awaitable<std::expected<std::vector<ip::tcp::endpoint>, std::string>> resolve_public(std::string host,
                                                                                                   std::uint16_t port) {
  // The job owns its copy of the host name, because it runs on another thread while this coroutine
  // is suspended.
  auto job = rt::spawn_blocking([host = std::move(host), port] { return resolve_public_blocking(host, port); });
  co_return co_await std::move(job);
}

}  // namespace public_addr
