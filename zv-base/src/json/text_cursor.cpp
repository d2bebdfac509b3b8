// Lexing JSON text: the value parser's hot loop, strings with escapes and UTF-8 checks,
// numbers in their three forms, skipping of unread values, and refusals with positions.

#include "json/text_cursor.h"

#include <charconv>
#include <cstring>
#include <system_error>

#include "json/refusal.h"
#include "json/string_scan.h"
#include "unicode/text.h"

namespace json::detail {

namespace {

// Reads JSON text with one forward cursor, `p_`, bounded by `end_`. Readers record a refusal and
// then return false or -1, and the first refusal recorded is the one that stays. `parse_value`
// builds a tree by recursion, while `ignore_value` walks the same grammar without building
// anything and with looser checks. `next_element`, `next_key` and the `end_` methods step through
// a container for whoever reads its contents. Helpers for literals, strings and escapes start
// after the byte that selected them, so the caller must take that byte first.
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kOutOfRange = "number out of range";
constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
constexpr std::string_view kControlChar =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";

// Room for the first members of an object or elements of an array: most have a few, which then
// take one allocation instead of one per doubling.
constexpr std::size_t kFirstCapacity = 4;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The -1 for a byte that is no hex digit matters to `decode_hex_escape`, which ORs four results
// and tests the sign once.
int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point up to 0x10FFFF that is no surrogate; `parse_unicode_escape` refuses or
// combines surrogates before calling. For example 0xE9 takes the two-byte form: 0xC0 | 3 gives
// 0xC3 and 0x80 | 0x29 gives 0xA9.
void push_utf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    char b[3] = {static_cast<char>(0xE0 | (cp >> 12)),
                 static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    char b[4] = {static_cast<char>(0xF0 | (cp >> 18)),
                 static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                 static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

// Whether a number literal that from_chars found out of range is too large (rather than too
// small): the decimal position of its first significant digit, plus its exponent.
bool too_large(const char* s, const char* e) {
  // `mag` is the count of integer digits from the first nonzero one on or, for a pure fraction,
  // minus the count of zeros after the point. `1e400` gives 1 + 400 = 401, too large; `0.001e-400`
  // gives -2 - 400 = -402, too small.
  long mag = 0;
  bool seen = false;
  if (s != e && *s == '-') ++s;
  for (; s != e && is_digit(*s); ++s) {
    if (seen || *s != '0') {
      seen = true;
      ++mag;
    }
  }
  if (s != e && *s == '.') {
    for (++s; s != e && is_digit(*s); ++s) {
      // Once a significant digit has been seen, later fraction digits do not move the magnitude,
      // so they are passed over uncounted.
      if (!seen) {
        if (*s == '0') {
          --mag;
        } else {
          seen = true;
        }
      }
    }
  }
  if (s != e && (*s == 'e' || *s == 'E')) {
    ++s;
    bool neg = false;
    if (s != e && (*s == '+' || *s == '-')) neg = *s++ == '-';
    long x = 0;
    for (; s != e && is_digit(*s); ++s) {
      // Stops adding digits once `x` has reached 1000000000, which bounds the sum however many
      // digits follow.
      if (x < 1000000000L) x = x * 10 + (*s - '0');
    }
    mag += neg ? -x : x;
  }
  return mag > 0;
}

}  // namespace

// `kind` tells which of `u`, `i` and `f` was filled in; the default branch reads `f`, the form
// `parse_integer` and `parse_float_tail` use for whatever is not stored as an integer.
Value Number::to_value() const {
  switch (kind) {
    case Kind::U64:
      return Value::u64(u);
    case Kind::I64:
      return Value::i64(i);
    default:
      return Value::f64(f);
  }
}

std::string Number::found() const {
  switch (kind) {
    case Kind::U64:
      return found_unsigned(u);
    case Kind::I64:
      return found_signed(i);
    default:
      return found_float(f);
  }
}

// Later calls change nothing once a refusal is stored, so an outer reader that fails because an
// inner one did cannot replace the more exact message. The constant false lets callers write
// `return fail_at(...)`.
bool TextCursor::fail_at(std::size_t at, std::string message) {
  if (!failed_) {
    failed_ = true;
    err_at_ = at;
    message_ = std::move(message);
  }
  return false;
}

bool TextCursor::custom(std::string message) {
  if (!failed_) {
    failed_ = true;
    // Marks the refusal as having no position yet; `take_error` leaves line and column untouched
    // while this value stands.
    err_at_ = kUnset;
    message_ = std::move(message);
  }
  return false;
}

ParseError TextCursor::take_error() const {
  ParseError e;
  e.message = message_;
  if (err_at_ != kUnset) {
    std::string_view before(begin_, err_at_);
    std::size_t nl = before.rfind('\n');
    std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    std::size_t lines = 0;
    for (std::size_t k = 0; k < line_start; ++k) lines += before[k] == '\n';
    e.line = lines + 1;
    e.column = err_at_ - line_start;
  }
  return e;
}

// `rest` is the literal without its first letter. A wrong byte is taken before the refusal. What
// follows the literal is not looked at, so in `nullx` the `x` is left for the next read to refuse.
bool TextCursor::parse_ident(std::string_view rest) {
  for (char want : rest) {
    if (p_ == end_) return error(kEofValue);
    char c = *p_++;
    if (c != want) return error(kExpectedIdent);
  }
  return true;
}

bool TextCursor::parse_integer(bool positive, Number& out) {
  // `start` must include the minus sign, which the caller has already taken, because
  // `parse_float_tail` converts the literal again from its first byte.
  const char* start = positive ? p_ : p_ - 1;
  if (p_ == end_) return error(kEofValue);
  char c = *p_++;
  std::uint64_t sig = 0;
  if (c == '0') {
    // Only one leading zero.
    if (p_ != end_ && is_digit(*p_)) return peek_error(kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<std::uint64_t>(c - '0');
    while (p_ != end_ && is_digit(*p_)) {
      auto d = static_cast<std::uint64_t>(*p_ - '0');
      // Tests before multiplying, so `sig` never wraps. For 18446744073709551615 the last digit 5
      // gives a limit of 1844674407370955161, equal to `sig`, and it fits; with a last digit of 6
      // the limit drops by one and the literal goes on as a float.
      if (sig > (UINT64_MAX - d) / 10) {
        // Beyond 64 bits: the literal becomes a float.
        while (p_ != end_ && is_digit(*p_)) ++p_;
        return parse_float_tail(start, positive, true, out);
      }
      sig = sig * 10 + d;
      ++p_;
    }
  } else {
    return error(kInvalidNumber);
  }
  if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) {
    return parse_float_tail(start, positive, sig != 0, out);
  }
  if (positive) {
    out.kind = Kind::U64;
    out.u = sig;
  } else if (sig == 0) {
    out.kind = Kind::F64;  // "-0" has no integer form
    // The float keeps the sign, which an integer zero would lose. `-0.5` and `-0e1` do not get
    // here, since the point or exponent was handled above.
    out.f = -0.0;
  } else if (sig <= (std::uint64_t{1} << 63)) {
    out.kind = Kind::I64;
    // Negates in unsigned arithmetic, where wrapping is defined. A `sig` of 5 becomes 2^64 - 5,
    // which converts to -5, and 2^63 becomes the lowest 64-bit integer, whose positive counterpart
    // a signed value could not hold.
    out.i = static_cast<std::int64_t>(0 - sig);
  } else {
    out.kind = Kind::F64;
    // Magnitudes above 2^63 that still fit in 64 unsigned bits, such as -9223372036854775809, have
    // no signed form and are rounded to a double.
    out.f = -static_cast<double>(sig);
  }
  return true;
}

// Starts at a point, at an exponent, or at neither when `parse_integer` ran out of 64 bits.
// `nonzero` says whether a significant digit has been seen so far. The loops only check the
// grammar and move `p_`; the value comes from one conversion of the whole span from `start`.
bool TextCursor::parse_float_tail(const char* start, bool positive, bool nonzero, Number& out) {
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    const char* digits = p_;
    while (p_ != end_ && is_digit(*p_)) {
      nonzero |= *p_ != '0';
      ++p_;
    }
    // JSON requires a digit after the point, so `1.` and `1.e5` are refused here, with a different
    // text when the input simply ends.
    if (p_ == digits) return p_ != end_ ? peek_error(kInvalidNumber) : peek_error(kEofValue);
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    bool positive_exp = true;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) positive_exp = *p_++ == '+';
    if (p_ == end_) return error(kEofValue);
    char c = *p_++;
    if (!is_digit(c)) return error(kInvalidNumber);
    std::int32_t exp = c - '0';
    while (p_ != end_ && is_digit(*p_)) {
      std::int32_t d = *p_++ - '0';
      // An exponent beyond INT32_MAX is settled without conversion. With a nonzero significand and
      // a positive exponent it is out of range; otherwise, as in `0e99999999999` or
      // `1e-99999999999`, the result is a signed zero. The remaining digits still have to be
      // taken, or they would be read as trailing text.
      if (exp > (INT32_MAX - d) / 10) {
        if (nonzero && positive_exp) return error(kOutOfRange);
        while (p_ != end_ && is_digit(*p_)) ++p_;
        out.kind = Kind::F64;
        out.f = positive ? 0.0 : -0.0;
        return true;
      }
      exp = exp * 10 + d;
    }
  }
  double d = 0;
  auto r = std::from_chars(start, p_, d);
  if (r.ec == std::errc::result_out_of_range) {
    // `from_chars` reports overflow and underflow with the same code and leaves `d` unset by the
    // literal, so the text itself decides: `1e400` is refused, `1e-400` becomes zero with the
    // literal's sign.
    if (too_large(start, p_)) return error(kOutOfRange);
    d = positive ? 0.0 : -0.0;
  }
  out.kind = Kind::F64;
  out.f = d;
  return true;
}

bool TextCursor::decode_hex_escape(std::uint16_t& out) {
  if (end_ - p_ < 4) {
    // With fewer than four bytes left the cursor goes to the end, so the refusal is made there and
    // not inside the escape.
    p_ = end_;
    return error(kEofString);
  }
  int a = hex_val(p_[0]), b = hex_val(p_[1]), c = hex_val(p_[2]), d = hex_val(p_[3]);
  p_ += 4;
  // -1 has its sign bit set and valid digits do not, so the OR is negative exactly when at least
  // one of the four is no hex digit.
  if ((a | b | c | d) < 0) return error(kInvalidEscape);
  out = static_cast<std::uint16_t>((a << 12) | (b << 8) | (c << 4) | d);
  return true;
}

bool TextCursor::parse_unicode_escape(std::string& out) {
  std::uint16_t n = 0;
  if (!decode_hex_escape(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) return error(kLoneSurrogate);
  if (n < 0xD800 || n > 0xDBFF) {
    push_utf8(n, out);
    return true;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  if (p_ == end_) return error(kEofString);
  if (*p_++ != '\\') return error(kUnexpectedEndOfHex);
  if (p_ == end_) return error(kEofString);
  if (*p_++ != 'u') return error(kUnexpectedEndOfHex);
  std::uint16_t n2 = 0;
  if (!decode_hex_escape(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return error(kLoneSurrogate);
  push_utf8(((static_cast<std::uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000, out);
  return true;
}

bool TextCursor::parse_escape(std::string& out) {
  if (p_ == end_) return error(kEofString);
  switch (*p_++) {
    case '"':
      out.push_back('"');
      return true;
    case '\\':
      out.push_back('\\');
      return true;
    case '/':
      out.push_back('/');
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case 'u':
      return parse_unicode_escape(out);
    default:
      return error(kInvalidEscape);
  }
}

// Leaves `p_` on a quote, a backslash, a control byte or the end, which callers must tell apart,
// testing for the end before they read the byte. Returns whether a byte passed over was outside
// ASCII.
bool TextCursor::skip_plain() {
  bool high = false;
  p_ = find_special(p_, end_, high);
  return high;
}

// Appends to `out`, so callers hand in an empty string. Plain runs are copied whole from `start`
// up to each escape or the closing quote. On failure `out` may hold part of the text.
bool TextCursor::parse_str(std::string& out) {
  const char* start = p_;
  bool high = false;  // whether a byte taken was not ASCII, so that UTF-8 needs a check
  for (;;) {
    high |= skip_plain();
    if (p_ == end_) return error(kEofString);
    char ch = *p_;
    if (ch == '"') {
      out.append(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      // The check covers the finished string once, and is skipped when the raw bytes were pure
      // ASCII: `parse_escape` itself appends only well-formed UTF-8.
      if (high && !unicode::is_utf8(out)) {
        return error(kInvalidUnicode);
      }
      return true;
    }
    if (ch == '\\') {
      out.append(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      if (!parse_escape(out)) return false;
      start = p_;
      continue;
    }
    ++p_;
    return error(kControlChar);
  }
}

// Checks escapes and control bytes but drops the flag from `skip_plain`, so malformed UTF-8 in a
// skipped string is not refused.
bool TextCursor::ignore_str() {
  for (;;) {
    skip_plain();
    if (p_ == end_) return error(kEofString);
    char ch = *p_;
    if (ch == '"') {
      ++p_;
      return true;
    }
    if (ch != '\\') return error(kControlChar);  // the control byte is not taken here
    ++p_;
    if (p_ == end_) return error(kEofString);
    switch (*p_++) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u': {
        // Skipped text is not judged for surrogate pairs.
        std::uint16_t n = 0;
        if (!decode_hex_escape(n)) return false;
        break;
      }
      default:
        return error(kInvalidEscape);
    }
  }
}

// Checks only the form of the number, so `1e999` passes here though `parse_float_tail` refuses it.
// Input that ends too early is reported as an invalid number, where `parse_integer` names the end
// of the text.
bool TextCursor::ignore_integer() {
  if (p_ == end_) return error(kInvalidNumber);
  char c = *p_++;
  if (c == '0') {
    if (p_ != end_ && is_digit(*p_)) return peek_error(kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    while (p_ != end_ && is_digit(*p_)) ++p_;
  } else {
    return error(kInvalidNumber);
  }
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    const char* digits = p_;
    while (p_ != end_ && is_digit(*p_)) ++p_;
    if (p_ == digits) return peek_error(kInvalidNumber);
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return error(kInvalidNumber);
    if (!is_digit(*p_++)) return error(kInvalidNumber);
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  return true;
}

// Skips one value of any depth without building it. Nesting is tracked on a small stack of
// bracket bytes, so skipping needs no recursion and no depth limit.
bool TextCursor::ignore_value() {
  // `enclosing` is the innermost open bracket and `stack` holds those outside it. In `[1,{"a":2}]`
  // the `[` is pushed when `{` opens; after 2, `}` closes the object, `[` is popped, and `]` then
  // finds the stack empty and ends the skip.
  std::string stack;
  char enclosing = 0;
  for (;;) {
    int c = skip_ws();
    if (c < 0) return peek_error(kEofValue);
    char frame = 0;
    switch (c) {
      case 'n':
        eat();
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        eat();
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        eat();
        if (!parse_ident("alse")) return false;
        break;
      case '-':
        eat();
        if (!ignore_integer()) return false;
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (!ignore_integer()) return false;
        break;
      case '"':
        eat();
        if (!ignore_str()) return false;
        break;
      case '[':
      case '{':
        if (enclosing != 0) stack.push_back(enclosing);
        enclosing = 0;
        eat();
        frame = static_cast<char>(c);
        break;
      default:
        return peek_error(kExpectedValue);
    }
    // False just after an opening bracket, where a close is allowed but a comma is not; true once
    // a value has been completed.
    bool accept_comma = false;
    if (frame == 0) {
      if (enclosing != 0) {
        frame = enclosing;
        enclosing = 0;
      } else if (!stack.empty()) {
        frame = stack.back();
        stack.pop_back();
      } else {
        return true;
      }
      accept_comma = true;
    }
    // Runs again for each bracket that closes, so a run such as `]]}` is handled here without
    // returning to the value switch.
    for (;;) {
      int d = skip_ws();
      if (d == ',' && accept_comma) {
        eat();
        break;
      }
      bool closes = (d == ']' && frame == '[') || (d == '}' && frame == '{');
      if (!closes) {
        if (d < 0) return peek_error(frame == '[' ? kEofList : kEofObject);
        if (accept_comma) {
          return peek_error(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
        }
        break;
      }
      eat();
      if (stack.empty()) return true;
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    }
    // A member's key and colon are taken here, so the outer loop always resumes at a value. After
    // a comma, `}` is therefore refused as a key that is no string, and `]` in a list as a missing
    // value.
    if (frame == '{') {
      int d = skip_ws();
      if (d != '"') return peek_error(d < 0 ? kEofObject : kKeyMustBeString);
      eat();
      if (!ignore_str()) return false;
      d = skip_ws();
      if (d != ':') return peek_error(d < 0 ? kEofObject : kExpectedColon);
      eat();
    }
    enclosing = frame;
  }
}

bool TextCursor::parse_object_colon() {
  int c = skip_ws();
  if (c == ':') {
    eat();
    return true;
  }
  return peek_error(c < 0 ? kEofObject : kExpectedColon);
}

// Returns 1 with the cursor on the element's first byte, 0 on a `]` that is left for `end_seq`,
// and -1 after a refusal. `first` belongs to the caller, starts true and is cleared here. For `[,`
// it returns 1, and the value reader then refuses the comma.
int TextCursor::next_element(bool& first) {
  int c = skip_ws();
  if (c == ']') return 0;
  if (c == ',' && !first) {
    eat();
    c = skip_ws();
  } else if (c >= 0) {
    if (!first) return peek_error(kExpectedListCommaOrEnd), -1;
    first = false;
  } else {
    return peek_error(kEofList), -1;
  }
  // Reached with `]` only after a comma was taken, since a `]` seen at the start has already
  // returned 0.
  if (c == ']') return peek_error(kTrailingComma), -1;
  if (c < 0) return peek_error(kEofValue), -1;
  return 1;
}

// Same protocol as `next_element`, but 1 means the cursor is on the opening quote of a key, which
// the caller must still take before `parse_str`.
int TextCursor::next_key(bool& first) {
  int c = skip_ws();
  if (c == '}') return 0;
  if (c == ',' && !first) {
    eat();
    c = skip_ws();
  } else if (c >= 0) {
    if (!first) return peek_error(kExpectedObjectCommaOrEnd), -1;
    first = false;
  } else {
    return peek_error(kEofObject), -1;
  }
  if (c == '"') return 1;
  if (c == '}') return peek_error(kTrailingComma), -1;
  if (c >= 0) return peek_error(kKeyMustBeString), -1;
  return peek_error(kEofValue), -1;
}

// After `next_element` has returned 0 the bracket is next and this succeeds. The refusals are for
// a caller that stops reading while elements remain.
bool TextCursor::end_seq() {
  int c = skip_ws();
  if (c == ']') {
    eat();
    return true;
  }
  if (c == ',') {
    eat();
    return peek_error(skip_ws() == ']' ? kTrailingComma : kTrailingCharacters);
  }
  return peek_error(c < 0 ? kEofList : kTrailingCharacters);
}

bool TextCursor::end_map() {
  int c = skip_ws();
  if (c == '}') {
    eat();
    return true;
  }
  // Unlike `end_seq`, the comma is not taken, and what follows it does not change the message.
  if (c == ',') return peek_error(kTrailingComma);
  return peek_error(c < 0 ? kEofObject : kTrailingCharacters);
}

// Makes the same moves as `end_seq` but records nothing, whatever it finds.
void TextCursor::end_seq_quiet() {
  int c = skip_ws();
  if (c == ']') {
    eat();
  } else if (c == ',') {
    eat();
    skip_ws();
  }
}

void TextCursor::end_map_quiet() {
  if (skip_ws() == '}') eat();
}

bool TextCursor::end() {
  if (skip_ws() >= 0) return peek_error(kTrailingCharacters);
  return true;
}

bool TextCursor::parse_value(Value& out) {
  int c = skip_ws();
  switch (c) {
    case -1:
      return peek_error(kEofValue);
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      out = Value();
      return true;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      out = Value(true);
      return true;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      out = Value(false);
      return true;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      bool positive = c != '-';
      if (!positive) eat();
      Number n;
      if (!parse_integer(positive, n)) return false;
      out = n.to_value();
      return true;
    }
    case '"': {
      eat();
      // The string is built in place inside `out`, and starts empty because `parse_str` appends.
      out = Value(std::string());
      return parse_str(out.as_string());
    }
    case '[': {
      // Each nested container is a recursive call, so `enter` can stop the descent before the
      // bracket is taken; `leave` pairs with it once the elements are done.
      if (!enter()) return false;
      eat();
      out = Value(Array());
      Array& arr = out.as_array();
      bool first = true;
      for (;;) {
        int r = next_element(first);
        if (r < 0) return false;
        if (r == 0) break;
        if (arr.empty()) arr.reserve(kFirstCapacity);
        // The element is added first and then filled in place. The recursive call writes inside
        // that element and does not grow `arr`, so the reference stays good.
        arr.emplace_back();
        if (!parse_value(arr.back())) return false;
      }
      leave();
      return end_seq();
    }
    case '{': {
      if (!enter()) return false;
      eat();
      out = Value(Object());
      Object& obj = out.as_object();
      bool first = true;
      std::string key;
      for (;;) {
        int r = next_key(first);
        if (r < 0) return false;
        if (r == 0) break;
        eat();
        // Needed on each round: `parse_str` appends, and the string may have been moved from by
        // the previous member.
        key.clear();
        if (!parse_str(key)) return false;
        if (!parse_object_colon()) return false;
        if (obj.empty()) obj.reserve(kFirstCapacity);
        // A repeated key reuses its slot, so the last value wins: `{"a":1,"a":2}` yields one
        // member with 2. The lookup must come before the move, which may empty `key`.
        Value* slot = obj.find(key);
        if (slot == nullptr) slot = &obj.push_back(std::move(key), Value());
        if (!parse_value(*slot)) return false;
      }
      leave();
      return end_map();
    }
    default:
      return peek_error(kExpectedValue);
  }
}

// Does not skip whitespace, so the cursor must already be on the value. Scalars are read in full,
// both to quote them and so that a malformed one gives its own syntax refusal instead of a type
// mismatch. Containers are only named, and their bracket is not taken.
bool TextCursor::peek_invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      bool positive = peek() != '-';
      if (!positive) eat();
      Number n;
      if (!parse_integer(positive, n)) return false;
      found = n.found();
      break;
    }
    case '"': {
      eat();
      std::string s;
      if (!parse_str(s)) return false;
      found = found_string(s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      return peek_error(kExpectedValue);
  }
  // Stored without a position at first; `fix_position` runs next, after the cursor has passed a
  // scalar or while it is still on an opening bracket.
  custom(invalid_type(found, expected));
  return fix_position();
}

}  // namespace json::detail
