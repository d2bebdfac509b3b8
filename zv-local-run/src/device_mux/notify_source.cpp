// CurrentDeviceMux: the notification source over the installed mux, re-read at every call
// and at least every 5 s while waiting, so a sign-out or a new sign-in is noticed.

#include "device_mux/notify_source.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace device_mux {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

LinkInfo CurrentDeviceMux::link() {
  auto mux = current();
  return mux ? mux->link() : LinkInfo{};
}

asio::awaitable<void> CurrentDeviceMux::link_changed(LinkInfo previous) {
  auto clock = clock_;
  for (;;) {
    if (link() != previous) co_return;
    auto sleeping = clock->sleep(std::chrono::milliseconds(5000));
    if (auto mux = current()) {
      auto own = mux->link_changed(previous);
      auto race = std::move(own) || std::move(sleeping);
      co_await std::move(race);
    } else {
      co_await std::move(sleeping);
    }
  }
}

std::optional<NotifyReceiver> CurrentDeviceMux::subscribe() {
  auto mux = current();
  if (!mux) return std::nullopt;
  return mux->subscribe_notify();
}

}  // namespace device_mux
