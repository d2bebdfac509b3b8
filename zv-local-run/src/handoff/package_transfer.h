// Moving a session package between this computer and the address the server gives: the client
// that carries them, the request for a server path or an absolute address, and the bounded
// download and retried upload.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "handoff/handoff_error.h"
#include "net/http_client.h"

namespace rt {
class Clock;
}
namespace zorvick {
class Zorvick;
}

namespace handoff {

// The most a downloaded package may hold, announced or read.
inline constexpr std::uint64_t kMaxPackageBytes = 33'554'432;

// The package client: the program's proxy routes, its own user agent, 10 s to connect and
// 120 s per request.
std::expected<std::shared_ptr<net::HttpClient>, std::string> make_package_client();

// A path ("/…") goes to the server's base with the access token; any other address is asked
// as it stands, without credentials.
boost::asio::awaitable<std::expected<net::HttpRequest, HandoffError>> package_request(zorvick::Zorvick& zorvick,
                                                                                     std::string method,
                                                                                     std::string url);

// The whole package, refused past the limit before or while the body is read.
boost::asio::awaitable<std::expected<std::string, HandoffError>> download_package(
    std::shared_ptr<net::HttpClient> client, net::HttpRequest request);

// Up to three PUTs 300 ms apart; a 4xx answer ends them at once.
boost::asio::awaitable<std::expected<void, HandoffError>> upload_package(std::shared_ptr<net::HttpClient> client,
                                                                         zorvick::Zorvick& zorvick, rt::Clock& clock,
                                                                         std::string url, const std::string& package);

}  // namespace handoff
