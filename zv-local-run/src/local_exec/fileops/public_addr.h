// Which IP addresses count as public internet addresses, and name resolution that accepts only
// those: attachment links from the cloud may not reach this computer or its networks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace public_addr {

inline constexpr std::string_view kResolveFailed = "解析下载地址失败";
inline constexpr std::string_view kNotPublic = "下载地址解析到非公网地址";

bool public_addr(const boost::asio::ip::address& a);

// Every address the system resolver gives (in its order), when all of them are public; the
// failure text otherwise. Blocks: run it off the runtime's workers.
std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string> resolve_public_blocking(
    const std::string& host, std::uint16_t port);

// As above, the lookup run on the blocking pool.
boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string>>
resolve_public(std::string host, std::uint16_t port);

}  // namespace public_addr
