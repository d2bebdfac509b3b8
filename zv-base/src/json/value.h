// The JSON value every part of the helper passes around: null, boolean, three number forms,
// string, array and an insertion-ordered object whose lookups stay fast for very large objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace json {

class Value;
using Array = std::vector<Value>;

enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

// Members keep the order in which they were inserted. Small objects are searched linearly;
// once an object grows past a few members it keeps a hash index beside its members, so building
// or reading an object of 100,000 keys stays linear overall. The index is only changed by the
// mutating members, so a const object may be read from many threads at once.
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object();
  Object(std::initializer_list<Member> members);
  Object(const Object& other);
  Object(Object&& other) noexcept;
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;
  ~Object();

  Value* find(std::string_view key);
  const Value* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Sets the member: an existing key keeps its place and takes the new value; a new key goes
  // to the end. Returns the stored value.
  Value& set(std::string key, Value value);
  // Appends a member without looking for an existing key. Only for writers that build an
  // object from keys they know to be distinct (records in declared order).
  Value& push_back(std::string key, Value value);
  bool erase(std::string_view key);

  // Defined after Value, which must be complete before the member vector is used.
  std::size_t size() const;
  bool empty() const;
  void reserve(std::size_t n);
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  const Member& at(std::size_t i) const;

  friend bool operator==(const Object& a, const Object& b);

 private:
  struct Index;
  std::size_t find_pos(std::string_view key) const;  // size() when absent
  void index_add(std::size_t pos);
  void rebuild_index();

  std::vector<Member> members_;
  std::unique_ptr<Index> index_;
};

class Value {
 public:
  Value() noexcept : v_(nullptr) {}
  Value(std::nullptr_t) noexcept : v_(nullptr) {}
  Value(bool b) noexcept : v_(b) {}
  Value(int n) noexcept { set_signed(n); }
  Value(long n) noexcept { set_signed(n); }
  Value(long long n) noexcept { set_signed(n); }
  Value(unsigned n) noexcept : v_(std::uint64_t{n}) {}
  Value(unsigned long n) noexcept : v_(std::uint64_t{n}) {}
  Value(unsigned long long n) noexcept : v_(std::uint64_t{n}) {}
  Value(double d) noexcept : v_(d) {}
  Value(std::string s) noexcept : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) noexcept : v_(std::move(a)) {}
  Value(Object o) noexcept : v_(std::move(o)) {}

  // Integer forms exactly as the parser classifies literals: a non-negative integer is U64,
  // a negative one I64. These make a value of the named form directly.
  static Value u64(std::uint64_t n) { Value v; v.v_ = n; return v; }
  static Value i64(std::int64_t n) { Value v; v.v_ = n; return v; }
  static Value f64(double d) { Value v; v.v_ = d; return v; }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_u64() const noexcept { return kind() == Kind::U64; }
  bool is_i64() const noexcept { return kind() == Kind::I64; }
  bool is_f64() const noexcept { return kind() == Kind::F64; }
  bool is_integer() const noexcept { return is_u64() || is_i64(); }
  bool is_number() const noexcept { return is_u64() || is_i64() || is_f64(); }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  // Unchecked accessors: the caller has looked at kind() first.
  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Checked lookups that never throw.
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  const Object* if_object() const { return std::get_if<Object>(&v_); }
  Object* if_object() { return std::get_if<Object>(&v_); }
  const Array* if_array() const { return std::get_if<Array>(&v_); }
  Array* if_array() { return std::get_if<Array>(&v_); }

  // Member of an object; nullptr when this is not an object or has no such key.
  const Value* find(std::string_view key) const {
    const Object* o = if_object();
    return o ? o->find(key) : nullptr;
  }
  Value* find(std::string_view key) {
    Object* o = if_object();
    return o ? o->find(key) : nullptr;
  }

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  void set_signed(long long n) noexcept {
    if (n < 0) {
      v_ = std::int64_t{n};
    } else {
      v_ = static_cast<std::uint64_t>(n);
    }
  }

  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      v_;
};

inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline void Object::reserve(std::size_t n) { members_.reserve(n); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline const Object::Member& Object::at(std::size_t i) const { return members_[i]; }

// An optional value as JSON: null when absent. Writers use it for keys written as null.
template <class T>
Value or_null(const std::optional<T>& v) {
  return v ? Value(*v) : Value();
}

// A list of records as a JSON array, each written by its serialize(), in list order.
template <class T>
Value list_of(const std::vector<T>& list) {
  Array a;
  a.reserve(list.size());
  for (const T& item : list) a.push_back(item.serialize());
  return a;
}

}  // namespace json
