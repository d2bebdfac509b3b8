// The helper-wide decode budget: first come, first served, each waiter bounded in time.

#include "local_exec/fileops/decode_budget.h"

#include <algorithm>

#include "local_exec/fileops/image_decode.h"

namespace read_image {

DecodeBudget& DecodeBudget::shared() {
  // As much as one decode may take by default: a decode at its bound runs alone.
  static DecodeBudget budget(ImageLimits{}.decode_max_alloc);
  return budget;
}

DecodeBudget::Grant& DecodeBudget::Grant::operator=(Grant&& o) noexcept {
  if (this != &o) {
    release();
    budget_ = o.budget_;
    bytes_ = o.bytes_;
    o.budget_ = nullptr;
  }
  return *this;
}

void DecodeBudget::Grant::release() {
  if (budget_ != nullptr) budget_->give_back(bytes_);
  budget_ = nullptr;
}

std::expected<DecodeBudget::Grant, DecodeBudget::Refusal> DecodeBudget::reserve(std::uint64_t bytes,
                                                                                std::chrono::milliseconds wait,
                                                                                const std::function<bool()>& given_up) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kAskEvery{20};
  if (bytes > capacity_) return std::unexpected(Refusal::TooLarge);
  const Clock::time_point until = Clock::now() + wait;
  std::unique_lock lock(m_);
  const std::uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  const auto ready = [&] { return waiting_.front() == ticket && used_ + bytes <= capacity_; };
  bool granted = false, abandoned = false;
  for (;;) {
    granted = cv_.wait_until(lock, given_up ? std::min(until, Clock::now() + kAskEvery) : until, ready);
    if (granted || Clock::now() >= until) break;
    lock.unlock();
    abandoned = given_up();
    lock.lock();
    if (abandoned) break;
  }
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
  if (granted) used_ += bytes;
  lock.unlock();
  // The next in line may fit now, or be first now that this one left.
  cv_.notify_all();
  if (!granted) return std::unexpected(abandoned ? Refusal::GivenUp : Refusal::Busy);
  return Grant(this, bytes);
}

std::uint64_t DecodeBudget::in_use() const {
  std::lock_guard lock(m_);
  return used_;
}

std::size_t DecodeBudget::waiting() const {
  std::lock_guard lock(m_);
  return waiting_.size();
}

void DecodeBudget::give_back(std::uint64_t bytes) {
  {
    std::lock_guard lock(m_);
    used_ -= bytes;
  }
  cv_.notify_all();
}

}  // namespace read_image
