// The cursor book: a cursor is committed only once every change at or below it was answered.

#include "sync_live/cursor_track.h"

#include <algorithm>
#include <limits>

namespace sync_live {

// Turns cursor texts into numbers and tracks which of them may be committed. `add` files a change
// as unanswered, `done` marks it answered, and `caught_up` remembers the highest mark; the latter
// two then let `advance` move the committed cursor, which never goes down.
std::optional<std::uint64_t> parse_cursor(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `v` cannot wrap: after 1844674407370955161 a 5 still fits, a 6
    // does not.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

void CursorTrack::add(const std::string& id, std::string_view cursor) {
  auto c = parse_cursor(cursor);
  if (!c) return;
  pending_.emplace(*c, false);
  by_id_[id] = *c;
}

bool CursorTrack::done(const std::string& id) {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return false;
  const std::uint64_t c = it->second;
  by_id_.erase(it);
  if (auto p = pending_.find(c); p != pending_.end()) p->second = true;
  return advance();
}

bool CursorTrack::caught_up(std::string_view cursor) {
  if (auto c = parse_cursor(cursor)) caught_up_at_ = std::max(caught_up_at_.value_or(0), *c);
  return advance();
}

bool CursorTrack::advance() {
  const auto before = committed_;
  auto fold = [this](std::uint64_t c) { committed_ = committed_ ? std::max(*committed_, c) : c; };
  // Stops at the lowest unanswered cursor: with 5 and 7 pending, answering 7 moves nothing, and
  // answering 5 then commits 7.
  while (!pending_.empty() && pending_.begin()->second) {
    fold(pending_.begin()->first);
    pending_.erase(pending_.begin());
  }
  if (pending_.empty() && caught_up_at_) {
    fold(*caught_up_at_);
    caught_up_at_.reset();
  }
  return committed_ != before;
}

}  // namespace sync_live
