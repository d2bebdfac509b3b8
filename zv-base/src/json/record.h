// Strict readers of JSON records: one declaration per record reads it from a parsed value or
// straight from JSON text, in its map form or its array form, with the exact refusal texts.
//
// Declare a record with one function beside the type, found by argument-dependent lookup
// (a hidden friend inside the struct, or a free function in the struct's namespace):
//
//   struct Attachment {
//     std::string kind;
//     std::string ref;
//     std::optional<std::string> name;
//     std::optional<std::int64_t> size;
//     std::vector<std::string> tags;            // defaulted: absent keeps the empty list
//     std::string platform = "macos";           // defaulted with a stated value
//   };
//   inline auto json_record(json::tag<Attachment>) {
//     return json::record("Attachment",                  // named "struct Attachment" in texts
//                         json::required("kind", &Attachment::kind),
//                         json::required("ref", &Attachment::ref),
//                         json::optional("name", &Attachment::name),
//                         json::optional("size", &Attachment::size),
//                         json::defaulted("tags", &Attachment::tags),
//                         json::defaulted("platform", &Attachment::platform));
//   }
//
//   std::expected<Attachment, std::string> a = json::read<Attachment>(value);
//   std::expected<Attachment, std::string> b = json::read_text<Attachment>(stored_text);
//   auto list = json::read<std::vector<Attachment>>(value);  // any kind can be read this way
//
// Keys are declared in order; that order is the array form's positions and the order of the
// missing-field checks. The first fault wins: faults in the order the members stand, then the
// first missing required key. Unknown keys are skipped. Presence:
//   required  absent: "missing field `k`"; null refused unless the kind is json::Value
//   optional  a std::optional member; absent or null: none
//   defaulted absent: the member keeps the value the default-constructed record gives it;
//             null refused unless the kind takes null
// Kinds follow the member type: std::string ("a string"), std::filesystem::path
// ("path string"), bool ("a boolean"), integer types ("u64", "u32", "i64", …), double ("f64"),
// std::vector<X> ("a sequence"), std::map<std::string, X> ("a map", kept in key order),
// json::Value (anything, unchanged), std::optional<X>, records (json_record), and enumerations
// read as a word or a one-member map:
//
//   enum class Scope { Global, Project };
//   constexpr auto json_words(json::tag<Scope>) {
//     return json::words<Scope>({{"global", Scope::Global}, {"project", Scope::Project}});
//   }
//
// Text mode differs where the text shows more than a value does: refusals carry
// " at line L column C", a key given twice is "duplicate field `k`", surplus array elements are
// "trailing characters" (or "trailing comma"), and a bad enumeration shape is "expected value".
//
// A record that no field table can describe supplies its own reader, which also serves text
// mode (the text is parsed to a value first):
//
//   bool json_read(json::tag<Odd>, const json::Value& v, Odd& out, json::Mapper& m);
//
// The Mapper remembers the first refusal and where it happened (the key path for values, the
// line and column for text); custom readers read members through it and report with fail().
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/refusal.h"
#include "json/text_cursor.h"
#include "json/value.h"

namespace json {

template <class T>
struct tag {};

// ---------------------------------------------------------------- declarations

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

template <class C, class M>
struct Field {
  using Class = C;
  using Member = M;
  std::string_view key;
  M C::*member;
  Presence presence;
};

template <class C, class M>
constexpr Field<C, M> required(std::string_view key, M C::*member) {
  return {key, member, Presence::Required};
}
template <class C, class M>
constexpr Field<C, std::optional<M>> optional(std::string_view key, std::optional<M> C::*member) {
  return {key, member, Presence::Optional};
}
template <class C, class M>
constexpr Field<C, M> defaulted(std::string_view key, M C::*member) {
  return {key, member, Presence::Defaulted};
}

template <class C, class... F>
struct RecordSpec {
  std::string_view name;  // "X" of "struct X"
  std::tuple<F...> fields;
  static constexpr std::size_t size = sizeof...(F);
};

template <class F0, class... F>
constexpr auto record(std::string_view name, F0 first, F... rest) {
  using C = typename F0::Class;
  static_assert((std::is_same_v<C, typename F::Class> && ...), "fields of one record");
  return RecordSpec<C, F0, F...>{name, std::tuple<F0, F...>{first, rest...}};
}

template <class E>
struct Word {
  std::string_view word;
  E value;
};

template <class E, std::size_t N>
constexpr std::array<Word<E>, N> words(const Word<E> (&list)[N]) {
  std::array<Word<E>, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = list[i];
  return out;
}

// ---------------------------------------------------------------- traits

namespace detail {

template <class T>
concept RecordType = requires { json_record(tag<T>{}); };
template <class T>
concept WordType = requires { json_words(tag<T>{}); };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
concept IntegerType = std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                      !std::is_same_v<T, char>;

template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

template <class T>
const auto& record_spec() {
  static const auto table = json_record(tag<T>{});
  return table;
}
template <class T>
const auto& word_list() {
  static const auto list = json_words(tag<T>{});
  return list;
}

}  // namespace detail

class Mapper;

template <class T>
concept CustomReadType =
    requires(const Value& v, T& out, Mapper& m) { json_read(tag<T>{}, v, out, m); };

// ---------------------------------------------------------------- refusals

struct ReadError {
  std::string message;
  std::string where;       // value mode: the key path, "message.attachments[0].size"
  std::size_t line = 0;    // text mode: from 1; 0 without a position
  std::size_t column = 0;

  // The refusal text as callers pass it on: the message, and in text mode its position.
  std::string to_string() const;
};

// The reading state of value mode: the first refusal and the path to where it happened.
class Mapper {
 public:
  template <class T>
  bool read(const Value& v, T& out);
  // Reads one member's value, marking its key in the path should it be refused.
  template <class T>
  bool read_member(std::string_view key, const Value& v, T& out) {
    if (read(v, out)) return true;
    return at(key);
  }
  bool fail(std::string message) {
    if (!failed_) {
      failed_ = true;
      message_ = std::move(message);
    }
    return false;
  }
  bool failed() const { return failed_; }
  const std::string& message() const { return message_; }
  std::string where() const;
  // Marks a key (or "[i]") as one step of the path to the refusal; returns false.
  bool at(std::string_view key);
  bool at(std::size_t index);

 private:
  bool failed_ = false;
  std::string message_;
  std::vector<std::string> path_;  // innermost first
};

namespace detail {

// ---------------------------------------------------------------- integers, both modes

inline detail::Number number_of(const Value& v) {
  Number n;
  n.kind = v.kind();
  if (v.is_u64()) n.u = v.as_u64();
  if (v.is_i64()) n.i = v.as_i64();
  if (v.is_f64()) n.f = v.as_f64();
  return n;
}

// Takes a number into an integer or float kind; the refusal text otherwise.
template <class T>
bool accept_number(const Number& n, T& out, std::string& refusal) {
  if constexpr (std::is_floating_point_v<T>) {
    out = n.kind == Kind::U64   ? static_cast<T>(n.u)
          : n.kind == Kind::I64 ? static_cast<T>(n.i)
                                : static_cast<T>(n.f);
    return true;
  } else {
    constexpr std::string_view name = integer_name<T>();
    using L = std::numeric_limits<T>;
    if (n.kind == Kind::U64) {
      if (n.u <= static_cast<std::uint64_t>(L::max())) {
        out = static_cast<T>(n.u);
        return true;
      }
      refusal = invalid_value(found_unsigned(n.u), name);
      return false;
    }
    if (n.kind == Kind::I64) {
      if constexpr (std::is_signed_v<T>) {
        if (n.i >= static_cast<std::int64_t>(L::min())) {
          out = static_cast<T>(n.i);
          return true;
        }
      }
      refusal = invalid_value(found_signed(n.i), name);
      return false;
    }
    refusal = invalid_type(found_float(n.f), name);
    return false;
  }
}

template <class T>
constexpr std::string_view number_name() {
  if constexpr (std::is_floating_point_v<T>) {
    return "f64";
  } else {
    return integer_name<T>();
  }
}

template <class E>
const E* find_word(std::string_view w) {
  for (const auto& entry : word_list<E>()) {
    if (entry.word == w) return &entry.value;
  }
  return nullptr;
}

template <class E>
std::string unknown_word(std::string_view w) {
  const auto& list = word_list<E>();
  std::vector<std::string_view> names;
  names.reserve(list.size());
  for (const auto& entry : list) names.push_back(entry.word);
  return unknown_variant(w, names);
}

// Calls f(field) for the field at runtime position i.
template <class Table, class F, std::size_t... I>
bool with_field(const Table& table, std::size_t i, F&& f, std::index_sequence<I...>) {
  bool ok = true;
  (void)((i == I ? (ok = f(std::get<I>(table.fields)), true) : false) || ...);
  return ok;
}
template <class Table, class F>
bool with_field(const Table& table, std::size_t i, F&& f) {
  return with_field(table, i, std::forward<F>(f), std::make_index_sequence<Table::size>{});
}

template <class Table, std::size_t... I>
std::size_t index_of(const Table& table, std::string_view key, std::index_sequence<I...>) {
  std::size_t r = Table::size;
  (void)((std::get<I>(table.fields).key == key ? (r = I, true) : false) || ...);
  return r;
}
template <class Table>
std::size_t index_of(const Table& table, std::string_view key) {
  return index_of(table, key, std::make_index_sequence<Table::size>{});
}

template <class Table>
std::string struct_name(const Table& table) {
  return "struct " + std::string(table.name);
}

// An absent key: missing for a required one, none for an optional one, the record's initial
// value for a defaulted one. The refusal text, or empty when the key may be absent.
template <class T, class Table>
std::string take_absent(const Table& table, std::size_t i, T& out) {
  std::string missing;
  with_field(table, i, [&](const auto& f) {
    if (f.presence == Presence::Required) {
      missing = missing_field(f.key);
    } else if (f.presence == Presence::Optional) {
      if constexpr (is_optional<typename std::decay_t<decltype(f)>::Member>::value) {
        (out.*f.member).reset();
      }
    }
    return true;
  });
  return missing;
}

template <class Table>
bool is_required(const Table& table, std::size_t i) {
  bool r = false;
  with_field(table, i, [&](const auto& f) {
    r = f.presence == Presence::Required;
    return true;
  });
  return r;
}

// ---------------------------------------------------------------- value mode

template <class T>
bool from_value(const Value& v, T& out, Mapper& m);

template <class T>
bool record_from_value(const Value& v, T& out, Mapper& m) {
  const auto& table = record_spec<T>();
  using Table = std::decay_t<decltype(table)>;
  constexpr std::size_t n = Table::size;
  if (const Object* o = v.if_object()) {
    std::array<bool, n> seen{};
    for (const auto& [key, val] : *o) {
      std::size_t i = index_of(table, key);
      if (i == n) continue;
      if (seen[i]) return m.fail(duplicate_field(key));
      seen[i] = true;
      bool ok = with_field(table, i, [&](const auto& f) { return from_value(val, out.*f.member, m); });
      if (!ok) return m.at(key);
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (seen[i]) continue;
      std::string missing = take_absent(table, i, out);
      if (!missing.empty()) return m.fail(std::move(missing));
    }
    return true;
  }
  if (const Array* a = v.if_array()) {
    for (std::size_t i = 0; i < n; ++i) {
      if (i < a->size()) {
        bool ok = with_field(table, i, [&](const auto& f) {
          return from_value((*a)[i], out.*f.member, m);
        });
        if (!ok) return m.at(i);
      } else if (is_required(table, i)) {
        return m.fail(invalid_length(i, struct_with_elements(table.name, n)));
      } else {
        take_absent(table, i, out);
      }
    }
    if (a->size() > n) return m.fail(invalid_length(a->size(), "fewer elements in array"));
    return true;
  }
  return m.fail(invalid_type(found_text(v), struct_name(table)));
}

template <class E>
bool word_from_value(const Value& v, E& out, Mapper& m) {
  if (const std::string* s = v.if_string()) {
    const E* e = find_word<E>(*s);
    if (e == nullptr) return m.fail(unknown_word<E>(*s));
    out = *e;
    return true;
  }
  if (const Object* o = v.if_object()) {
    if (o->size() != 1) return m.fail(invalid_value("map", "map with a single key"));
    const auto& [key, val] = o->at(0);
    const E* e = find_word<E>(key);
    if (e == nullptr) return m.fail(unknown_word<E>(key));
    if (!val.is_null()) return m.fail(invalid_type(found_text(val), "unit"));
    out = *e;
    return true;
  }
  return m.fail(invalid_type(found_text(v), "string or map"));
}

template <class T>
bool from_value(const Value& v, T& out, Mapper& m) {
  if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (const std::string* s = v.if_string()) {
      out = *s;
      return true;
    }
    return m.fail(invalid_type(found_text(v), "a string"));
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    if (const std::string* s = v.if_string()) {
      out = *s;
      return true;
    }
    return m.fail(invalid_type(found_text(v), "path string"));
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_bool()) {
      out = v.as_bool();
      return true;
    }
    return m.fail(invalid_type(found_text(v), "a boolean"));
  } else if constexpr (IntegerType<T> || std::is_floating_point_v<T>) {
    if (!v.is_number()) return m.fail(invalid_type(found_text(v), number_name<T>()));
    std::string refusal;
    if (accept_number(number_of(v), out, refusal)) return true;
    return m.fail(std::move(refusal));
  } else if constexpr (is_optional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    typename T::value_type inner{};
    if (!from_value(v, inner, m)) return false;
    out = std::move(inner);
    return true;
  } else if constexpr (is_vector<T>::value) {
    const Array* a = v.if_array();
    if (a == nullptr) return m.fail(invalid_type(found_text(v), "a sequence"));
    out.clear();
    out.reserve(a->size());
    for (std::size_t i = 0; i < a->size(); ++i) {
      out.emplace_back();
      if (!from_value((*a)[i], out.back(), m)) return m.at(i);
    }
    return true;
  } else if constexpr (is_string_map<T>::value) {
    const Object* o = v.if_object();
    if (o == nullptr) return m.fail(invalid_type(found_text(v), "a map"));
    out.clear();
    for (const auto& [key, val] : *o) {
      typename T::mapped_type inner{};
      if (!from_value(val, inner, m)) return m.at(key);
      out.insert_or_assign(key, std::move(inner));
    }
    return true;
  } else if constexpr (CustomReadType<T>) {
    return json_read(tag<T>{}, v, out, m);
  } else if constexpr (RecordType<T>) {
    return record_from_value(v, out, m);
  } else if constexpr (WordType<T>) {
    return word_from_value(v, out, m);
  } else {
    static_assert(!sizeof(T), "no JSON kind for this type: declare json_record or json_words");
  }
}

// ---------------------------------------------------------------- text mode

inline constexpr std::string_view kEofValue = "EOF while parsing a value";

template <class T>
bool from_text(TextCursor& c, T& out);

// After an inner refusal without a position, the closing bracket's side effects still happen
// before the position is fixed, so such refusals point just past the record.
inline bool close_seq(TextCursor& c, bool ok) {
  if (ok) return c.end_seq();
  if (!c.has_position()) {
    c.end_seq_quiet();
    c.fix_position();
  }
  return false;
}
inline bool close_map(TextCursor& c, bool ok) {
  if (ok) return c.end_map();
  if (!c.has_position()) {
    c.end_map_quiet();
    c.fix_position();
  }
  return false;
}

template <class T>
bool record_seq_from_text(TextCursor& c, T& out) {
  const auto& table = record_spec<T>();
  using Table = std::decay_t<decltype(table)>;
  constexpr std::size_t n = Table::size;
  bool first = true;
  for (std::size_t i = 0; i < n; ++i) {
    int r = c.next_element(first);
    if (r < 0) return false;
    if (r == 0) {
      if (is_required(table, i)) {
        return c.custom(invalid_length(i, struct_with_elements(table.name, n)));
      }
      take_absent(table, i, out);
      continue;
    }
    if (!with_field(table, i, [&](const auto& f) { return from_text(c, out.*f.member); })) {
      return false;
    }
  }
  return true;
}

template <class T>
bool record_map_from_text(TextCursor& c, T& out) {
  const auto& table = record_spec<T>();
  using Table = std::decay_t<decltype(table)>;
  constexpr std::size_t n = Table::size;
  std::array<bool, n> seen{};
  bool first = true;
  std::string key;
  for (;;) {
    int r = c.next_key(first);
    if (r < 0) return false;
    if (r == 0) break;
    c.eat();
    key.clear();
    if (!c.parse_str(key)) return false;
    std::size_t i = index_of(table, key);
    if (i == n) {
      if (!c.parse_object_colon() || !c.ignore_value()) return false;
      continue;
    }
    if (seen[i]) return c.custom(duplicate_field(key));
    seen[i] = true;
    if (!c.parse_object_colon()) return false;
    if (!with_field(table, i, [&](const auto& f) { return from_text(c, out.*f.member); })) {
      return false;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (seen[i]) continue;
    std::string missing = take_absent(table, i, out);
    if (!missing.empty()) return c.custom(std::move(missing));
  }
  return true;
}

template <class T>
bool record_from_text(TextCursor& c, T& out) {
  int ch = c.skip_ws();
  if (ch < 0) return c.peek_error(kEofValue);
  if (ch == '[') {
    if (!c.enter()) return false;
    c.eat();
    bool ok = record_seq_from_text(c, out);
    c.leave();
    return close_seq(c, ok);
  }
  if (ch == '{') {
    if (!c.enter()) return false;
    c.eat();
    bool ok = record_map_from_text(c, out);
    c.leave();
    return close_map(c, ok);
  }
  return c.peek_invalid_type(struct_name(record_spec<T>()));
}

// The word of an enumeration, read where a string stands.
template <class E>
bool word_name_from_text(TextCursor& c, E& out, std::string_view expected) {
  int ch = c.skip_ws();
  if (ch < 0) return c.peek_error(kEofValue);
  if (ch != '"') return c.peek_invalid_type(expected);
  c.eat();
  std::string w;
  if (!c.parse_str(w)) return false;
  const E* e = find_word<E>(w);
  if (e == nullptr) {
    c.custom(unknown_word<E>(w));
    return c.fix_position();
  }
  out = *e;
  return true;
}

template <class E>
bool word_from_text(TextCursor& c, E& out) {
  int ch = c.skip_ws();
  if (ch == '"') return word_name_from_text(c, out, "variant identifier");
  if (ch != '{') return c.peek_error(ch < 0 ? kEofValue : "expected value");
  if (!c.enter()) return false;
  c.eat();
  bool ok = word_name_from_text(c, out, "variant identifier") && c.parse_object_colon();
  if (ok) {
    int v = c.skip_ws();
    if (v < 0) {
      ok = c.peek_error(kEofValue);
    } else if (v == 'n') {
      c.eat();
      ok = c.parse_ident("ull");
    } else {
      ok = c.peek_invalid_type("unit");
    }
  }
  c.leave();
  if (!ok) return false;
  int end = c.skip_ws();
  if (end == '}') {
    c.eat();
    return true;
  }
  return c.error(end < 0 ? "EOF while parsing an object" : "expected value");
}

template <class T>
bool from_text(TextCursor& c, T& out) {
  if constexpr (std::is_same_v<T, Value>) {
    return c.parse_value(out);
  } else if constexpr (std::is_same_v<T, std::string> ||
                       std::is_same_v<T, std::filesystem::path>) {
    int ch = c.skip_ws();
    if (ch < 0) return c.peek_error(kEofValue);
    constexpr std::string_view expected =
        std::is_same_v<T, std::string> ? "a string" : "path string";
    if (ch != '"') return c.peek_invalid_type(expected);
    c.eat();
    if constexpr (std::is_same_v<T, std::string>) {
      out.clear();
      return c.parse_str(out);
    } else {
      std::string s;
      if (!c.parse_str(s)) return false;
      out = std::move(s);
      return true;
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    int ch = c.skip_ws();
    if (ch < 0) return c.peek_error(kEofValue);
    if (ch == 't' || ch == 'f') {
      c.eat();
      if (!c.parse_ident(ch == 't' ? "rue" : "alse")) return false;
      out = ch == 't';
      return true;
    }
    return c.peek_invalid_type("a boolean");
  } else if constexpr (IntegerType<T> || std::is_floating_point_v<T>) {
    int ch = c.skip_ws();
    if (ch < 0) return c.peek_error(kEofValue);
    if (ch != '-' && (ch < '0' || ch > '9')) return c.peek_invalid_type(number_name<T>());
    bool positive = ch != '-';
    if (!positive) c.eat();
    Number n;
    if (!c.parse_integer(positive, n)) return false;
    std::string refusal;
    if (accept_number(n, out, refusal)) return true;
    c.custom(std::move(refusal));
    return c.fix_position();
  } else if constexpr (is_optional<T>::value) {
    if (c.skip_ws() == 'n') {
      c.eat();
      if (!c.parse_ident("ull")) return false;
      out.reset();
      return true;
    }
    typename T::value_type inner{};
    if (!from_text(c, inner)) return false;
    out = std::move(inner);
    return true;
  } else if constexpr (is_vector<T>::value) {
    int ch = c.skip_ws();
    if (ch < 0) return c.peek_error(kEofValue);
    if (ch != '[') return c.peek_invalid_type("a sequence");
    if (!c.enter()) return false;
    c.eat();
    out.clear();
    bool ok = true;
    bool first = true;
    for (;;) {
      int r = c.next_element(first);
      if (r <= 0) {
        ok = r == 0;
        break;
      }
      out.emplace_back();
      if (!from_text(c, out.back())) {
        ok = false;
        break;
      }
    }
    c.leave();
    return close_seq(c, ok);
  } else if constexpr (is_string_map<T>::value) {
    int ch = c.skip_ws();
    if (ch < 0) return c.peek_error(kEofValue);
    if (ch != '{') return c.peek_invalid_type("a map");
    if (!c.enter()) return false;
    c.eat();
    out.clear();
    bool ok = true;
    bool first = true;
    std::string key;
    for (;;) {
      int r = c.next_key(first);
      if (r <= 0) {
        ok = r == 0;
        break;
      }
      c.eat();
      key.clear();
      typename T::mapped_type inner{};
      if (!c.parse_str(key) || !c.parse_object_colon() || !from_text(c, inner)) {
        ok = false;
        break;
      }
      out.insert_or_assign(key, std::move(inner));
    }
    c.leave();
    return close_map(c, ok);
  } else if constexpr (CustomReadType<T>) {
    Value v;
    if (!c.parse_value(v)) return false;
    Mapper m;
    if (json_read(tag<T>{}, v, out, m)) return true;
    c.custom(m.message());
    return c.fix_position();
  } else if constexpr (RecordType<T>) {
    return record_from_text(c, out);
  } else if constexpr (WordType<T>) {
    return word_from_text(c, out);
  } else {
    static_assert(!sizeof(T), "no JSON kind for this type: declare json_record or json_words");
  }
}

}  // namespace detail

template <class T>
bool Mapper::read(const Value& v, T& out) {
  return detail::from_value(v, out, *this);
}

// ---------------------------------------------------------------- entry points

// Reads a T (a record, a list of records, or any kind above) from a parsed value.
template <class T>
std::expected<T, ReadError> read_detailed(const Value& v) {
  T out{};
  Mapper m;
  if (m.read(v, out)) return out;
  return std::unexpected(ReadError{m.message(), m.where()});
}
template <class T>
std::expected<T, std::string> read(const Value& v) {
  T out{};
  Mapper m;
  if (m.read(v, out)) return out;
  return std::unexpected(m.message());
}

// Reads a T straight from JSON text: exactly one value, only white space around it.
template <class T>
std::expected<T, ReadError> read_text_detailed(std::string_view text) {
  T out{};
  detail::TextCursor c(text);
  if (detail::from_text(c, out) && c.end()) return out;
  ParseError e = c.take_error();
  return std::unexpected(ReadError{std::move(e.message), {}, e.line, e.column});
}
template <class T>
std::expected<T, std::string> read_text(std::string_view text) {
  auto r = read_text_detailed<T>(text);
  if (r) return std::move(*r);
  return std::unexpected(r.error().to_string());
}

// The word of an enumeration value, for writers.
template <detail::WordType E>
std::string_view word(E e) {
  for (const auto& entry : detail::word_list<E>()) {
    if (entry.value == e) return entry.word;
  }
  return {};
}

}  // namespace json
