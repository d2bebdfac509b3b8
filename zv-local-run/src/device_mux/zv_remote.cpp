// POST "/v1/sync/device-channels" for this computer's device, and the bearer token of the
// link hello.

#include "device_mux/zv_remote.h"

#include "devices/devices.h"
#include "zorvick/client.h"

namespace device_mux {

namespace asio = boost::asio;

// Fetches the link addresses in two steps, since the request must name a device: ensure_registered
// supplies the id, then the POST carries it. The status goes to parse_channels together with the
// body, so an answer is judged there. Failures become text whose prefix, "device: " or "request:
// ", tells which step stopped. token asks the client on each call and turns a failure into
// nothing.
asio::awaitable<std::expected<devices::DeviceChannels, std::string>> ZvDeviceMuxRemote::channels() {
  auto registering = devices_->ensure_registered(zv_);
  auto id = co_await std::move(registering);
  if (!id) co_return std::unexpected("device: " + id.error().code());
  json::Object body;
  body.push_back("device_id", *id);
  auto sending = zv_->send(zorvick::Method::Post, "/v1/sync/device-channels", json::Value(std::move(body)), {});
  auto answer = co_await std::move(sending);
  if (!answer) {
    const auto& e = answer.error();
    co_return std::unexpected("request: " + (e.kind() == zorvick::ZvError::Kind::Network ? e.network_text()
                                                                                        : std::string("error")));
  }
  co_return parse_channels(answer->status, answer->body);
}

asio::awaitable<std::optional<std::string>> ZvDeviceMuxRemote::token() {
  auto asking = zv_->quovanta_token();
  auto t = co_await std::move(asking);
  if (!t) co_return std::nullopt;
  co_return t->access_token;
}

}  // namespace device_mux
