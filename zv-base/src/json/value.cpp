// Insertion-ordered JSON objects with a hash index for large objects.

#include "json/value.h"

#include <functional>

namespace json {

namespace {
// An index appears when an append brings the size to 16 and goes when an erase leaves 15.
constexpr std::size_t kIndexFrom = 16;  // objects this large keep an index

std::size_t hash_key(std::string_view key) { return std::hash<std::string_view>{}(key); }
}  // namespace

// Open addressing over member positions; slot value 0 is empty, otherwise position + 1.
struct Object::Index {
  std::vector<std::uint32_t> slots;
  std::size_t mask = 0;
};

Object::Object() = default;
// Goes through set(), so a repeated key keeps its first place and takes the last value.
Object::Object(std::initializer_list<Member> members) {
  members_.reserve(members.size());
  for (const auto& m : members) set(m.first, m.second);
}
Object::Object(const Object& other) : members_(other.members_) {
  if (other.index_) rebuild_index();
}
// The index holds positions, not pointers, so it stays valid when the member vector moves along
// with it.
Object::Object(Object&& other) noexcept = default;
Object& Object::operator=(const Object& other) {
  if (this != &other) {
    members_ = other.members_;
    // The old index describes the replaced members; it must go even when `other` has none.
    index_.reset();
    if (other.index_) rebuild_index();
  }
  return *this;
}
Object& Object::operator=(Object&& other) noexcept = default;
Object::~Object() = default;

std::size_t Object::find_pos(std::string_view key) const {
  if (!index_) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (members_[i].first == key) return i;
    }
    return members_.size();
  }
  std::size_t slot = hash_key(key) & index_->mask;
  // Linear probing: an empty slot proves the key absent. The loop ends because index_add() keeps
  // at least half of the slots empty.
  for (;;) {
    std::uint32_t v = index_->slots[slot];
    if (v == 0) return members_.size();
    if (members_[v - 1].first == key) return v - 1;
    slot = (slot + 1) & index_->mask;
  }
}

// Expects the member to be in members_ already, so a rebuild picks it up and nothing is left to
// add.
void Object::index_add(std::size_t pos) {
  if (!index_) {
    if (members_.size() >= kIndexFrom) rebuild_index();
    return;
  }
  if ((members_.size() * 2) > index_->slots.size()) {
    rebuild_index();
    return;
  }
  std::size_t slot = hash_key(members_[pos].first) & index_->mask;
  while (index_->slots[slot] != 0) slot = (slot + 1) & index_->mask;
  index_->slots[slot] = static_cast<std::uint32_t>(pos + 1);
}

void Object::rebuild_index() {
  if (members_.size() < kIndexFrom) {
    index_.reset();
    return;
  }
  // A power of two, so that `& mask` can wrap the probe. 16 members get 64 slots; the 33rd (66 >
  // 64) forces a rebuild, where 33 * 4 = 132 gives 256.
  std::size_t cap = 64;
  while (cap < members_.size() * 4) cap <<= 1;
  if (!index_) index_ = std::make_unique<Index>();
  index_->slots.assign(cap, 0);
  index_->mask = cap - 1;
  for (std::size_t pos = 0; pos < members_.size(); ++pos) {
    std::size_t slot = hash_key(members_[pos].first) & index_->mask;
    while (index_->slots[slot] != 0) slot = (slot + 1) & index_->mask;
    index_->slots[slot] = static_cast<std::uint32_t>(pos + 1);
  }
}

// The pointer leads into the member vector; a later append or erase can invalidate it.
Value* Object::find(std::string_view key) {
  std::size_t pos = find_pos(key);
  return pos == members_.size() ? nullptr : &members_[pos].second;
}

const Value* Object::find(std::string_view key) const {
  std::size_t pos = find_pos(key);
  return pos == members_.size() ? nullptr : &members_[pos].second;
}

Value& Object::set(std::string key, Value value) {
  std::size_t pos = find_pos(key);
  if (pos != members_.size()) {
    members_[pos].second = std::move(value);
    return members_[pos].second;
  }
  return push_back(std::move(key), std::move(value));
}

Value& Object::push_back(std::string key, Value value) {
  members_.emplace_back(std::move(key), std::move(value));
  index_add(members_.size() - 1);
  return members_.back().second;
}

bool Object::erase(std::string_view key) {
  std::size_t pos = find_pos(key);
  if (pos == members_.size()) return false;
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(pos));
  // Later members have moved down by one, so their stored positions are stale. Each erase from an
  // indexed object therefore costs time linear in its size.
  if (index_) rebuild_index();
  return true;
}

// Order counts: the same members inserted in a different order compare unequal. The index plays no
// part.
bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

}  // namespace json
