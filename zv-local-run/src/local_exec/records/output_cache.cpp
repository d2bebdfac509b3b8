// Bounded replay store of one request's output frames.

#include "local_exec/records/output_cache.h"

namespace local_exec {

// With 1,048,000 bytes held, a frame of 1,000 makes 1,049,000, over the limit by 424, so the
// oldest frames go until the total fits.
void OutputCache::push(std::uint64_t seq, std::string frame) {
  total_ += frame.size();
  entries_.emplace_back(seq, std::move(frame));
  while (total_ > kMaxBytes && !entries_.empty()) {
    total_ -= entries_.front().second.size();
    entries_.pop_front();
    dropped_ = true;
  }
}

// The comparison is strict: after 4, replay starts at 5.
std::vector<std::string> OutputCache::frames_after(std::optional<std::uint64_t> after) const {
  std::vector<std::string> out;
  for (const auto& [seq, frame] : entries_) {
    if (!after || seq > *after) out.push_back(frame);
  }
  return out;
}

}  // namespace local_exec
