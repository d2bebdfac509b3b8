// Device-link notices taken off the broadcast by a pump task of their own, so that a race
// in the discovery task only waits for one to be ready and never loses a received notice
// when another branch wins at the same moment.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "device_mux/notify_source.h"
#include "rt/cancel.h"
#include "rt/notify.h"

namespace discovery {

using NoticeItem = device_mux::Broadcast<device_mux::NotifyPtr>::Item;

class NoticeInbox {
 public:
  // Pumps `rx` until the inbox is dropped; without a receiver nothing ever becomes ready.
  static std::shared_ptr<NoticeInbox> start(std::optional<device_mux::NotifyReceiver> rx);
  ~NoticeInbox();

  // Completes once a notice (or the lost or closed mark) can be taken; takes nothing.
  boost::asio::awaitable<void> ready();
  std::optional<NoticeItem> take();

  // As many as the broadcast keeps: a slower reader is told it lost notices.
  static constexpr std::size_t kCapacity = 64;

  void push(NoticeItem item);

 private:
  std::mutex m_;
  std::deque<NoticeItem> items_;
  std::uint64_t lost_ = 0;
  rt::Notify wake_;
  rt::CancelToken stop_;
};

}  // namespace discovery
