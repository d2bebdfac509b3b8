// The package client, the request of a transfer, and the download and upload of a package.

#include "handoff/package_transfer.h"

#include <charconv>

#include "logging/log.h"
#include "net/user_agent.h"
#include "rt/clock.h"
#include "zorvick/client.h"
#include "zorvick/errors.h"

namespace handoff {

namespace asio = boost::asio;
using Kind = HandoffError::Kind;

namespace {

// Moves session packages over HTTP and reports failures as HandoffError. package_request prepares
// a request, adding the server address and token where needed; download_package collects a
// response within the size limit, and upload_package builds and sends a PUT up to three times.
HandoffError transfer_failed(std::string text) { return HandoffError(Kind::TransferFailed, std::move(text)); }
HandoffError too_large() { return HandoffError(Kind::PackageInvalid, "download too large"); }

std::optional<std::uint64_t> content_length(const net::HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (name.size() != 14) continue;
    bool same = true;
    for (std::size_t i = 0; i < 14; ++i) {
      // Indexing the literal stays in range because only 14-character names get this far.
      same = same && std::tolower(static_cast<unsigned char>(name[i])) == "content-length"[i];
    }
    if (!same) continue;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The whole value must be digits; something like "12a" is skipped and the search goes on with
    // the next header.
    if (ec == std::errc() && end == value.data() + value.size()) return n;
    // A number too big for 64 bits is still a length, so it becomes the maximum and fails the size
    // check instead of passing as unknown.
    if (ec == std::errc::result_out_of_range) return UINT64_MAX;
  }
  return std::nullopt;
}

}  // namespace

// On failure Handoffs::create logs the text and leaves the client null, which the transfers below
// answer with TransferFailed.
std::expected<std::shared_ptr<net::HttpClient>, std::string> make_package_client() {
  return proxy::client_builder()
      .user_agent(std::string(net::kUserAgent))
      .connect_timeout(std::chrono::seconds(10))
      .timeout(std::chrono::seconds(120))
      .build();
}

asio::awaitable<std::expected<net::HttpRequest, HandoffError>> package_request(zorvick::Zorvick& zorvick,
                                                                              std::string method, std::string url) {
  net::HttpRequest req;
  req.method = std::move(method);
  // A full URL is used as it stands, without the user's token. Only a path starting with "/" gets
  // the configured base and the Authorization header.
  if (!url.starts_with("/")) {
    req.url = std::move(url);
    co_return req;
  }
  if (!zorvick.config()) co_return std::unexpected(HandoffError::from(zorvick::ZvError::not_configured()));
  auto asking = zorvick.quovanta_token();
  auto token = co_await std::move(asking);
  if (!token) co_return std::unexpected(HandoffError::from(zorvick::ZvError::not_signed_in()));
  req.url = zorvick.config()->base + url;
  req.headers.emplace_back("Authorization", "Bearer " + token->access_token);
  co_return req;
}

asio::awaitable<std::expected<std::string, HandoffError>> download_package(std::shared_ptr<net::HttpClient> client,
                                                                           net::HttpRequest request) {
  if (!client) co_return std::unexpected(transfer_failed("http client"));
  // Both the announced and the actual length are bounded; nothing past the limit is kept.
  struct Reading {
    std::string body;
    bool refused_status = false;
    bool too_large = false;
  };
  // Shared with the callbacks, so it lives as long as the client keeps them.
  auto reading = std::make_shared<Reading>();
  request.on_head = [reading](const net::HttpResponse& head) -> net::BodySink {
    if (head.status < 200 || head.status > 299) {
      reading->refused_status = true;
      return [](std::string_view) { return false; };
    }
    if (auto n = content_length(head.headers); n && *n > kMaxPackageBytes) {
      reading->too_large = true;
      return [](std::string_view) { return false; };
    }
    return [reading](std::string_view piece) {
      // Checked before appending, so the body may reach the limit exactly but never pass it, even
      // when no length was announced.
      if (reading->body.size() + piece.size() > kMaxPackageBytes) {
        reading->too_large = true;
        return false;
      }
      reading->body.append(piece);
      return true;
    };
  };
  auto sending = client->send(std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(transfer_failed(answer.error().message()));
  // The flags are examined before body_error, so that a body refused by the sinks above is
  // reported with its real cause.
  if (reading->refused_status) co_return std::unexpected(transfer_failed("download status " + std::to_string(answer->status)));
  if (reading->too_large) co_return std::unexpected(too_large());
  if (answer->body_error) co_return std::unexpected(transfer_failed(answer->body_error->message()));
  co_return std::move(reading->body);
}

// zorvick, clock and package are references, so the caller must keep them alive until the
// coroutine finishes.
asio::awaitable<std::expected<void, HandoffError>> upload_package(std::shared_ptr<net::HttpClient> client,
                                                                  zorvick::Zorvick& zorvick, rt::Clock& clock,
                                                                  std::string url, const std::string& package) {
  std::string last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      auto pausing = clock.sleep(std::chrono::milliseconds(300));
      co_await std::move(pausing);
    }
    // Built anew for each attempt, because send consumes the request; a path URL also asks for the
    // token again. An error here ends the upload without a retry.
    auto building = package_request(zorvick, "PUT", url);
    auto req = co_await std::move(building);
    if (!req) co_return std::unexpected(std::move(req.error()));
    if (!client) co_return std::unexpected(transfer_failed("http client"));
    req->headers.emplace_back("Content-Type", "application/octet-stream");
    // A copy, so the package is still whole for another attempt.
    req->body = package;
    auto sending = client->send(std::move(*req));
    auto answer = co_await std::move(sending);
    if (!answer) {
      last = answer.error().message();
      continue;
    }
    if (answer->status >= 200 && answer->status <= 299) {
      logging::info("handoff", "package upload ok",
                    {{"status", answer->status}, {"size", static_cast<unsigned long long>(package.size())}});
      co_return std::expected<void, HandoffError>();
    }
    last = "upload status " + std::to_string(answer->status);
    // A 4xx answer ends the upload at once, while other statuses outside 2xx and failed sends are
    // tried again. For example, 503, 503, 200 succeeds on the third attempt after two 300 ms
    // pauses.
    if (answer->status >= 400 && answer->status <= 499) co_return std::unexpected(transfer_failed(last));
  }
  co_return std::unexpected(transfer_failed(last));
}

}  // namespace handoff
