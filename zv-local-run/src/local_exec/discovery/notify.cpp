// The notice pump and the inbox the discovery task races on.

#include "local_exec/discovery/notify.h"

#include "rt/runtime.h"
#include "rt/select.h"

namespace discovery {
namespace {

// Moves notices from the broadcast into a bounded inbox, so that waiting for a notice and taking
// it are separate steps. The pump holds the inbox weakly and ends when the inbox is destroyed, the
// broadcast closes or the stop token fires.
boost::asio::awaitable<void> pump(std::weak_ptr<NoticeInbox> inbox, device_mux::NotifyReceiver rx,
                                  rt::CancelToken stop) {
  for (;;) {
    auto next = rt::until_cancelled(stop, rx.recv());
    auto item = co_await std::move(next);
    if (!item) co_return;
    auto box = inbox.lock();
    if (!box) co_return;
    bool closed = item->kind == NoticeItem::Kind::Closed;
    box->push(std::move(*item));
    if (closed) co_return;
  }
}

}  // namespace

std::shared_ptr<NoticeInbox> NoticeInbox::start(std::optional<device_mux::NotifyReceiver> rx) {
  auto box = std::make_shared<NoticeInbox>();
  if (rx) rt::spawn(pump(box, std::move(*rx), box->stop_));
  return box;
}

NoticeInbox::~NoticeInbox() { stop_.cancel(); }

void NoticeInbox::push(NoticeItem item) {
  {
    std::lock_guard lock(m_);
    if (items_.size() >= kCapacity) {
      // The oldest notice makes room for the newest, and the count lets take() report the loss.
      items_.pop_front();
      ++lost_;
    }
    items_.push_back(std::move(item));
  }
  wake_.notify_waiters();
}

boost::asio::awaitable<void> NoticeInbox::ready() {
  for (;;) {
    // Set up before the queue is checked; in the other order a push between the two could go
    // unnoticed.
    auto wait = wake_.async_wait();
    {
      std::lock_guard lock(m_);
      if (!items_.empty() || lost_ > 0) co_return;
    }
    co_await std::move(wait);
  }
}

std::optional<NoticeItem> NoticeInbox::take() {
  std::lock_guard lock(m_);
  // All losses so far are reported as one item, ahead of the newer notices still queued.
  if (lost_ > 0) {
    NoticeItem lagged{NoticeItem::Kind::Lagged, nullptr, lost_};
    lost_ = 0;
    return lagged;
  }
  if (items_.empty()) return std::nullopt;
  NoticeItem item = std::move(items_.front());
  items_.pop_front();
  return item;
}

}  // namespace discovery
