// The reading position inside JSON text, shared by the value parser and the text-mode record
// reader: white space, literals, numbers, strings, skipping, and refusals with their positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/parse.h"
#include "json/value.h"

namespace json::detail {

struct Number {
  Kind kind = Kind::U64;  // U64, I64 or F64
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  Value to_value() const;
  std::string found() const;  // "integer `5`", "floating point `1.5`"
};

// Refusal positions follow one rule: a refusal made on a byte that was looked at but not taken
// ("peek") counts that byte in its column; one made after taking bytes counts what was taken.
// Refusals raised above the lexer (missing field, wrong kind, …) start without a position and
// get the position of the place where the enclosing value's reading gave up (fix_position).
class TextCursor {
 public:
  explicit TextCursor(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // --- refusals; each returns false so callers can `return c.error(...)`
  bool failed() const { return failed_; }
  bool error(std::string_view code) { return fail_at(offset(), std::string(code)); }
  bool peek_error(std::string_view code) {
    return fail_at(offset() < size() ? offset() + 1 : size(), std::string(code));
  }
  // A refusal whose position is filled in later by fix_position().
  bool custom(std::string message);
  bool fix_position() {
    if (failed_ && err_at_ == kUnset) err_at_ = offset();
    return false;
  }
  bool has_position() const { return err_at_ != kUnset; }
  ParseError take_error() const;

  // --- bytes
  // Skips white space; the next byte, or -1 at the end. The byte is not taken.
  int skip_ws() {
    while (p_ != end_) {
      char c = *p_;
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++p_;
    }
    return -1;
  }
  int peek() const { return p_ != end_ ? static_cast<unsigned char>(*p_) : -1; }
  void eat() { ++p_; }
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
  std::size_t size() const { return static_cast<std::size_t>(end_ - begin_); }

  // --- tokens (the first byte of a literal and the '-' and '"' are already taken)
  bool parse_ident(std::string_view rest);
  bool parse_integer(bool positive, Number& out);
  bool parse_str(std::string& out);
  bool ignore_value();
  bool parse_object_colon();

  // --- containers: 1 when an element (or a key, whose '"' is next) follows, 0 at the
  // closing bracket (not taken), -1 on a refusal.
  int next_element(bool& first);
  int next_key(bool& first);
  // After the last element: takes the closing bracket or refuses what stands there.
  bool end_seq();
  bool end_map();
  // The side effects of end_seq/end_map after an inner refusal, keeping that refusal.
  void end_seq_quiet();
  void end_map_quiet();
  bool enter() {
    if (--remaining_depth_ == 0) return peek_error("recursion limit exceeded");
    return true;
  }
  void leave() { ++remaining_depth_; }

  // A value of any kind into `out` (the parser's entry point for each value).
  bool parse_value(Value& out);
  // Nothing but white space may follow the top value.
  bool end();

  // The refusal for a value of the wrong kind where `expected` was wanted: reads the scalar
  // that stands there to name it (a malformed one is refused for itself instead).
  bool peek_invalid_type(std::string_view expected);

 private:
  static constexpr std::size_t kUnset = static_cast<std::size_t>(-1);

  bool fail_at(std::size_t at, std::string message);
  bool parse_escape(std::string& out);
  bool parse_unicode_escape(std::string& out);
  bool decode_hex_escape(std::uint16_t& out);
  bool parse_float_tail(const char* start, bool positive, bool nonzero, Number& out);
  // Steps over the bytes of a string that need no handling (all but a quote, a backslash and
  // control bytes), many at a time; true when one of them was not ASCII.
  bool skip_plain();
  bool ignore_str();
  bool ignore_integer();

  const char* begin_;
  const char* p_;
  const char* end_;
  int remaining_depth_ = kMaxDepth + 1;
  bool failed_ = false;
  std::size_t err_at_ = kUnset;
  std::string message_;
};

}  // namespace json::detail
