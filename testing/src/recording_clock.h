// A manual clock that remembers every sleep it was asked for, so that tests can check delays
// exactly and move time only when the code under test waits for it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "eventually.h"
#include "rt/clock.h"

namespace testing_support {

class RecordingClock final : public rt::Clock {
 public:
  explicit RecordingClock(std::int64_t start_ms = 1'700'000'000'000) : inner_(start_ms) {}

  std::int64_t now_ms() const override { return inner_.now_ms(); }
  std::int64_t mono_ms() const override { return inner_.mono_ms(); }
  // The deadline is fixed before the ask is seen: a test that advances as soon as it sees the
  // ask must wake this sleeper, not push its deadline further on.
  boost::asio::awaitable<void> sleep(rt::Millis d) override {
    std::int64_t deadline;
    {
      std::lock_guard lock(m_);
      deadline = inner_.mono_ms() + d.count();
      asked_.push_back(d.count());
    }
    auto s = inner_.sleep_until_mono(deadline);
    co_await std::move(s);
  }
  void advance(rt::Millis d) { inner_.advance(d); }
  std::size_t sleepers() const { return inner_.sleepers(); }

  // Waits until a sleep of exactly `ms` is asked for after the first `from` requests; answers
  // its index.
  std::optional<std::size_t> wait_for_sleep(std::int64_t ms, std::size_t from = 0) {
    std::optional<std::size_t> found;
    eventually([&] {
      std::lock_guard lock(m_);
      for (std::size_t i = from; i < asked_.size(); ++i) {
        if (asked_[i] == ms) {
          found = i;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::size_t asked() const {
    std::lock_guard lock(m_);
    return asked_.size();
  }
  // How many sleeps of exactly `ms` were asked for so far.
  std::size_t asked_for(std::int64_t ms) const {
    std::lock_guard lock(m_);
    return static_cast<std::size_t>(std::count(asked_.begin(), asked_.end(), ms));
  }

 private:
  rt::ManualClock inner_;
  mutable std::mutex m_;
  std::vector<std::int64_t> asked_;
};

}  // namespace testing_support
