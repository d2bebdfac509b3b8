// The memory that image decoding holds at once, for the helper as a whole: a decode reserves
// everything it will allocate (pixels, the decoder's own buffers, the resize and the encoded
// result) before allocating any of it, and waits its turn, in order of arrival, for a bounded
// time or until its request is given up. One reservation per decode, so no decode holds memory
// while it waits for more.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>

namespace read_image {

class DecodeBudget {
 public:
  explicit DecodeBudget(std::uint64_t capacity) : capacity_(capacity) {}
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // What the helper's image reads share: 512 MiB.
  static DecodeBudget& shared();

  class Grant {
   public:
    Grant() = default;
    Grant(Grant&& o) noexcept : budget_(o.budget_), bytes_(o.bytes_) { o.budget_ = nullptr; }
    Grant& operator=(Grant&& o) noexcept;
    ~Grant() { release(); }
    void release();

   private:
    friend class DecodeBudget;
    Grant(DecodeBudget* b, std::uint64_t bytes) : budget_(b), bytes_(bytes) {}
    DecodeBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  enum class Refusal {
    TooLarge,  // more than the whole budget
    Busy,      // the wait ran out while other decodes held it
    GivenUp,   // the request it was for was given up while it waited
  };

  // `given_up`, asked every few milliseconds while the reservation waits (never under the
  // budget's lock), ends the wait when it answers true.
  std::expected<Grant, Refusal> reserve(std::uint64_t bytes, std::chrono::milliseconds wait,
                                        const std::function<bool()>& given_up = {});
  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t in_use() const;
  std::size_t waiting() const;

 private:
  void give_back(std::uint64_t bytes);

  const std::uint64_t capacity_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t used_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::deque<std::uint64_t> waiting_;  // tickets in order of arrival
};

}  // namespace read_image
