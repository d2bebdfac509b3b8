// The pattern table (compiled once, shared by every thread) and the literal masking of a
// Redactor.

#include "zv_redact/redactor.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace zv_redact {

namespace {

// An ASCII word boundary: RE2's \b looks at ASCII word characters only, every other character
// counting as non-word, as the patterns need.
constexpr std::string_view kWordEdge = "\\b";

// White space that may separate a keyword from its value; U+0085 is deliberately left out.
constexpr std::string_view kSpaceSet =
    "\\t\\n\\x0B\\x0C\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
    "\\x{205F}\\x{3000}\\x{FEFF}";

// Says what of a match survives: nothing with Whole, capture group 1 with KeepLead, and with
// KeepLeadMin group 1 too, but only when group 2 is long enough to be masked.
enum class Mode { Whole, KeepLead, KeepLeadMin };

// RE2 objects can be neither copied nor moved, so each sits behind a pointer that lets the vector
// relocate its rows. `min_chars` is read only for KeepLeadMin.
struct Row {
  std::unique_ptr<RE2> re;
  Mode mode;
  std::size_t min_chars = 0;
};

// An ASCII word whose letters match in either case and nothing else. RE2's (?i) would also
// fold the Kelvin sign into k and the long s into s.
std::string any_case(std::string_view word) {
  std::string out;
  for (char c : word) {
    // Only lowercase letters become classes, so `key` gives `[Kk][Ee][Yy]`. Anything else is
    // copied unescaped, so words must be given in lowercase and without regex metacharacters.
    if (c >= 'a' && c <= 'z') {
      out += '[';
      out += static_cast<char>(c - 'a' + 'A');
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

// Puts the pieces, in order, where `{}` stands; there must be at least as many pieces as
// placeholders. Only an adjacent pair of braces counts, so a repeat such as `{16,}` passes through
// unchanged.
std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> pieces) {
  std::string out;
  auto next = pieces.begin();
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
      out += *next++;
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

std::vector<Row> build_table() {
  const std::string we(kWordEdge);
  const std::string sp(kSpaceSet);
  const std::string keyword = "(?:" + any_case("password") + "|" + any_case("passwd") + "|" +
                              any_case("secret") + "|" + any_case("token") + "|" +
                              any_case("api") + "[_-]?" + any_case("key") + "|" +
                              any_case("access") + "[_-]?" + any_case("key") + ")";
  // Each leading part must end in an underscore: in `AWS_SECRET_ACCESS_KEY` this takes
  // `AWS_SECRET_` and the keyword takes `ACCESS_KEY`. With the word edges around the whole name,
  // `tokens=` and `mytoken=` do not match.
  const std::string name_parts = "(?:[A-Za-z0-9]+_)*";
  struct Text {
    std::string pattern;
    Mode mode;
    std::size_t min_chars;
  };
  // Rows run in this order, each on the text the earlier ones left. In the KeepLead modes group 1
  // must hold the whole lead, and KeepLeadMin needs the value in group 2.
  const std::vector<Text> texts = {
      {"-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----(?s:.)*?-----END [A-Z0-9 ]*PRIVATE KEY-----",
       Mode::Whole, 0},
      {fill("{}sk-[A-Za-z0-9_-]{16,}", {we}), Mode::Whole, 0},
      {fill("{}gh[pousr]_[A-Za-z0-9]{20,}", {we}), Mode::Whole, 0},
      {fill("{}github_pat_[A-Za-z0-9_]{20,}", {we}), Mode::Whole, 0},
      {fill("{}(?:AKIA|ASIA)[A-Z0-9]{16}{}", {we, we}), Mode::Whole, 0},
      {fill("{}xox[abprs]-[A-Za-z0-9-]{10,}", {we}), Mode::Whole, 0},
      {fill("{}eyJ[A-Za-z0-9_-]{10,}\\.[A-Za-z0-9_-]{10,}\\.[A-Za-z0-9_-]{10,}", {we}),
       Mode::Whole, 0},
      {fill("({}" + any_case("bearer") + "[{}]+)[A-Za-z0-9._~+/-]{16,}=*", {we, sp}),
       Mode::KeepLead, 0},
      // The keyword may be one part of an underscore-joined name (AWS_SECRET_ACCESS_KEY,
      // DATABASE_PASSWORD, NPM_TOKEN): those are the names secrets are most often kept under.
      {fill("({}" + name_parts + keyword + "(?:_[A-Za-z0-9]+)*{}[\"']?[{}]*[:=][{}]*[\"']?)([^{}\"',;]+)",
            {we, we, sp, sp, sp}),
       Mode::KeepLeadMin, 8},
  };
  std::vector<Row> rows;
  RE2::Options options;
  // A bad pattern is reported below, so RE2's own logging is turned off.
  options.set_log_errors(false);
  options.set_max_mem(64 << 20);
  for (const Text& t : texts) {
    auto re = std::make_unique<RE2>(t.pattern, options);
    // Going on without a row would leave its kind of secret unmasked, so a pattern that does not
    // compile stops the process.
    if (!re->ok()) {
      std::fprintf(stderr, "打码模式编译失败：%s：%s\n", t.pattern.c_str(), re->error().c_str());
      std::abort();
    }
    rows.push_back(Row{std::move(re), t.mode, t.min_chars});
  }
  return rows;
}

const std::vector<Row>& table() {
  // A local static is built on the first call, while other threads making that call wait. Matching
  // on a const RE2 can then run from several threads at once.
  static const std::vector<Row> rows = build_table();
  return rows;
}

// Counts UTF-8 characters by skipping continuation bytes (binary 10xxxxxx), so a two-byte `é`
// counts as one.
std::size_t char_count(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Replaces every match of one row, left to right without overlap. Returns false (and leaves
// `out` alone) when the row matches nowhere.
bool apply_row(const Row& row, std::string_view text, std::string& out) {
  // The number of submatches to fill, with the full match in `m[0]` included.
  const int groups = row.mode == Mode::Whole ? 1 : (row.mode == Mode::KeepLead ? 2 : 3);
  re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece m[3];
  std::size_t pos = 0;
  if (!row.re->Match(whole, 0, text.size(), RE2::UNANCHORED, m, groups)) return false;
  std::string built;
  built.reserve(text.size());
  do {
    // RE2's submatches point into `text` itself, so subtracting pointers gives the offset.
    const std::size_t start = static_cast<std::size_t>(m[0].data() - text.data());
    const std::size_t end = start + m[0].size();
    built.append(text.substr(pos, start - pos));
    switch (row.mode) {
      case Mode::Whole:
        built += MARK;
        break;
      case Mode::KeepLead:
        built.append(m[1].data(), m[1].size());
        built += MARK;
        break;
      case Mode::KeepLeadMin:
        // With a minimum of 8, `password=hunter2` stays as it is (7 characters), while
        // `password=hunter22` keeps `password=` and loses the value.
        if (char_count(std::string_view(m[2].data(), m[2].size())) >= row.min_chars) {
          built.append(m[1].data(), m[1].size());
          built += MARK;
        } else {
          built.append(m[0].data(), m[0].size());
        }
        break;
    }
    // Every pattern needs at least one character, so `pos` moves forward on each round and the
    // loop ends. Passing `pos` with the whole text, not a substring, lets a word edge still see
    // the character before it.
    pos = end;
  } while (pos < text.size() &&
           row.re->Match(whole, pos, text.size(), RE2::UNANCHORED, m, groups));
  built.append(text.substr(pos));
  out = std::move(built);
  return true;
}

// `secret` must not be empty, or the search would find it at the same place forever; the
// constructor's length check ensures that. The search runs over the old text, so an inserted mark
// is not searched again for this secret.
void replace_literal(std::string& text, std::string_view secret) {
  std::size_t at = text.find(secret);
  if (at == std::string::npos) return;
  std::string built;
  built.reserve(text.size());
  std::size_t pos = 0;
  while (at != std::string::npos) {
    built.append(text, pos, at - pos);
    built += MARK;
    pos = at + secret.size();
    at = text.find(secret, pos);
  }
  built.append(text, pos);
  text = std::move(built);
}

}  // namespace

std::string apply_patterns(std::string_view text) {
  std::string current(text);
  for (const Row& row : table()) {
    std::string next;
    if (apply_row(row, current, next)) current = std::move(next);
  }
  return current;
}

Redactor::Redactor(const std::vector<std::string>& candidates) {
  for (const std::string& c : candidates) {
    // Short candidates are dropped, since masking them everywhere would also hit ordinary text.
    if (char_count(c) < 8) continue;
    if (std::find(secrets_.begin(), secrets_.end(), c) != secrets_.end()) continue;
    secrets_.push_back(c);
  }
  // Longer secrets go first. With `abcdefgh` and `abcdefghij` both listed, masking the shorter one
  // first would leave `ij` readable.
  std::stable_sort(secrets_.begin(), secrets_.end(), [](const std::string& a, const std::string& b) {
    return char_count(a) > char_count(b);
  });
}

std::string Redactor::redact_str(std::string_view text) const {
  if (secrets_.empty()) return apply_patterns(text);
  std::string current(text);
  // Literals go before the patterns, which could mask just part of one. In `password=abcdefgh
  // ijkl` the keyword row stops at the space, and the full secret `abcdefgh ijkl` could then no
  // longer be found.
  for (const std::string& s : secrets_) replace_literal(current, s);
  return apply_patterns(current);
}

json::Value Redactor::redact_value(const json::Value& value) const {
  json::Value copy = value;
  redact_value_in_place(copy);
  return copy;
}

// Walks arrays and objects recursively and masks each string value by itself. Object keys, numbers
// and other kinds stay as they are.
void Redactor::redact_value_in_place(json::Value& value) const {
  switch (value.kind()) {
    case json::Kind::String: {
      std::string& s = value.as_string();
      std::string masked = redact_str(s);
      if (masked != s) s = std::move(masked);
      break;
    }
    case json::Kind::Array:
      for (json::Value& e : value.as_array()) redact_value_in_place(e);
      break;
    case json::Kind::Object:
      for (auto& member : value.as_object()) redact_value_in_place(member.second);
      break;
    default:
      break;
  }
}

}  // namespace zv_redact
