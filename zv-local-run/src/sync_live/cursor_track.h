// The cursor book of one live connection: which cursor may be stored and reported, given the
// cursors of incoming changes not yet answered and the runner's "caught_up" marks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sync_live {

// A non-empty text of ASCII digits whose value fits 64 bits; anything else is not a cursor.
std::optional<std::uint64_t> parse_cursor(std::string_view text);

class CursorTrack {
 public:
  explicit CursorTrack(std::optional<std::uint64_t> stored = std::nullopt) : committed_(stored) {}

  // An incoming change carrying a cursor; an unaccepted cursor is ignored.
  void add(const std::string& id, std::string_view cursor);
  // The change was answered; true when the committed cursor moved.
  bool done(const std::string& id);
  // The runner says nothing up to this cursor is left; true when the committed cursor moved.
  bool caught_up(std::string_view cursor);
  bool advance();

  std::optional<std::uint64_t> committed() const { return committed_; }
  bool has_pending() const { return !pending_.empty(); }

 private:
  std::optional<std::uint64_t> caught_up_at_;
  std::optional<std::uint64_t> committed_;
  std::unordered_map<std::string, std::uint64_t> by_id_;
  std::map<std::uint64_t, bool> pending_;
};

}  // namespace sync_live
