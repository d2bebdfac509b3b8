// Words of the sync directions.

#include "sync/direction.h"

#include <string>

namespace sync_live {

// Turns a direction into its word, and a list into a JSON array keeping order and duplicates; an
// empty list gives an empty array.
std::string_view to_word(Direction direction) {
  return direction == Direction::Push ? "push" : "pull";
}

json::Value to_value(Direction direction) { return std::string(to_word(direction)); }

json::Value directions_to_value(const std::vector<Direction>& list) {
  json::Array a;
  a.reserve(list.size());
  for (Direction d : list) a.push_back(to_value(d));
  return a;
}

}  // namespace sync_live
