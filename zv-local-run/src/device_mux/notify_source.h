// Where the session-change discovery learns whether device-link notifications can be relied
// on and receives them; CurrentDeviceMux stands for whichever mux is installed at each call.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "device_mux/device_mux.h"
#include "rt/clock.h"

namespace device_mux {

class NotifySource {
 public:
  virtual ~NotifySource() = default;
  virtual LinkInfo link() = 0;
  // Completes once link() answers something other than `previous`.
  virtual boost::asio::awaitable<void> link_changed(LinkInfo previous) = 0;
  // A receiver of the notifications, or nothing without a mux.
  virtual std::optional<NotifyReceiver> subscribe() = 0;
};

class CurrentDeviceMux final : public NotifySource {
 public:
  // The clock paces the re-check that notices a replaced or removed mux (every 5 s).
  explicit CurrentDeviceMux(std::shared_ptr<rt::Clock> clock = rt::system_clock()) : clock_(std::move(clock)) {}

  LinkInfo link() override;
  boost::asio::awaitable<void> link_changed(LinkInfo previous) override;
  std::optional<NotifyReceiver> subscribe() override;

 private:
  std::shared_ptr<rt::Clock> clock_;
};

}  // namespace device_mux
