// The output frames of one request, running or finished, kept for replay after a reconnect: the
// newest frames up to 1 MiB of text, and whether older ones were ever let go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace local_exec {

class OutputCache {
 public:
  static constexpr std::size_t kMaxBytes = 1'048'576;

  // Appends the frame, then drops the oldest frames while the total is above the limit (a
  // single frame above it therefore leaves the cache empty).
  void push(std::uint64_t seq, std::string frame);

  // Copies of the frames whose seq is above `after` (all of them without one), oldest first.
  std::vector<std::string> frames_after(std::optional<std::uint64_t> after) const;

  bool dropped() const { return dropped_; }
  std::size_t total() const { return total_; }
  std::size_t size() const { return entries_.size(); }

 private:
  std::deque<std::pair<std::uint64_t, std::string>> entries_;
  std::size_t total_ = 0;
  bool dropped_ = false;
};

}  // namespace local_exec
