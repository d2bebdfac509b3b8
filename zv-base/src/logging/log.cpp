// The process-wide log filter and the text line writer.

#include "logging/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "unicode/text.h"

namespace logging {

namespace {

// Decides which log records pass and turns each into one line of text for a replaceable sink.
// Directive text is split into a default level and per-target levels, and init publishes the
// resulting filter through an atomic pointer that enabled reads without a lock. The mutex serves
// only init, which keeps the old filters alive for readers still using them. write consults no
// filter itself: it stamps, escapes and joins the fields, then hands the finished line to the
// current sink.
std::optional<Level> parse_level(std::string_view word) {
  std::string w;
  for (char c : word) w += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (w == "trace") return Level::Trace;
  if (w == "debug") return Level::Debug;
  if (w == "info") return Level::Info;
  if (w == "warn") return Level::Warn;
  if (w == "error") return Level::Error;
  if (w == "off") return Level::Off;
  return std::nullopt;
}

// Letters, digits and "_:-." are accepted, so a target with a blank or another sign inside makes
// Filter::parse reject the whole text.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A target directive covers the target itself and every target below it ("a" covers "a::b").
bool covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  // Past the shared prefix, "::" must follow, so "a" covers "a" and "a::b" but not "ab".
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

void stderr_sink(std::string_view line) {
  const char* p = line.data();
  std::size_t left = line.size();
  // The system may take only part of the line, so the loop advances by what was written until
  // nothing is left.
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Every filter init has set stays allocated for the whole process: a thread that read the
// previous one while init ran again may still be using it.
std::mutex g_filter_mutex;
std::vector<std::unique_ptr<const Filter>>* g_filters = nullptr;  // under g_filter_mutex
// Null until the first init; enabled then applies its built-in threshold.
std::atomic<const Filter*> g_filter{nullptr};
std::atomic<Sink> g_sink{&stderr_sink};

const char* level_name(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    // Four-letter names get a leading blank so that every level fills five columns.
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "  OFF";
  }
  return "?";
}

// Keeps every record on one line: control characters are escaped, and values holding blanks,
// quotes or '=' are quoted.
void append_escaped(std::string& out, std::string_view v, bool quote) {
  if (quote) out += '"';
  for (char c : v) {
    // A plain char may be signed; the unsigned copy keeps bytes from 0x80 up, such as those of
    // UTF-8 text, out of the control range, and they pass unchanged.
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (quote && (c == '"' || c == '\\')) {
      // Quotes and backslashes are escaped only inside a quoted value; a message, written with
      // quote false, keeps them as they are.
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  if (quote) out += '"';
}

bool needs_quotes(std::string_view v) {
  // An empty value is written as key="" so that it still shows as a value.
  if (v.empty()) return true;
  for (char c : v) {
    if (c == ' ' || c == '"' || c == '=' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter f;
  bool any_level = false;
  bool any = false;
  while (!directives.empty()) {
    std::size_t comma = directives.find(',');
    std::string_view d = trim_ascii(directives.substr(0, comma));
    // Without a comma the rest must become empty: npos + 1 wraps to 0, and the loop would take the
    // same text again forever.
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    // Empty pieces are skipped, so "info,,a=debug," parses like "info,a=debug".
    if (d.empty()) continue;
    any = true;
    std::size_t eq = d.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(d);
      if (!level) return std::nullopt;
      // A later bare level replaces an earlier one: "info,warn" leaves Warn.
      f.default_ = *level;
      any_level = true;
      continue;
    }
    std::string_view target = trim_ascii(d.substr(0, eq));
    auto level = parse_level(trim_ascii(d.substr(eq + 1)));
    if (!level || !valid_target(target)) return std::nullopt;
    f.targets_.emplace_back(std::string(target), *level);
  }
  // Text of nothing but commas and blanks counts as unusable, which from_env turns into the info
  // filter.
  if (!any) return std::nullopt;
  // Only target directives: other targets still report errors, so nothing fails unseen.
  if (!any_level) f.default_ = Level::Error;
  return f;
}

Filter Filter::info() { return Filter{}; }

Filter Filter::from_env() {
  const char* v = std::getenv("TANDREL_LOG");
  if (v == nullptr || !unicode::is_utf8(v)) return info();
  auto f = parse(v);
  return f ? *f : info();
}

bool Filter::enabled(Level level, std::string_view target) const {
  Level threshold = default_;
  std::size_t best = 0;
  bool found = false;
  for (const auto& [t, l] : targets_) {
    // The longest covering target wins whatever the order: with "a::b=debug,a=warn", "a::b::c"
    // gets Debug, as length 4 beats 1. Covering targets of equal length are the same text, and >=
    // lets the later one win.
    if (covers(t, target) && (!found || t.size() >= best)) {
      threshold = l;
      best = t.size();
      found = true;
    }
  }
  // Levels rise from Trace 0 to Off 5, so a Warn threshold (3) passes Error (4) and stops Info
  // (2).
  return level != Level::Off && threshold != Level::Off && level >= threshold;
}

void init(Filter filter) {
  std::lock_guard lock(g_filter_mutex);
  if (g_filters == nullptr) g_filters = new std::vector<std::unique_ptr<const Filter>>();
  g_filters->push_back(std::make_unique<const Filter>(std::move(filter)));
  // The release store pairs with the acquire load in enabled, so a reader sees a fully built
  // filter. Growth of the vector moves only the owning pointers, never the filters.
  g_filter.store(g_filters->back().get(), std::memory_order_release);
}

bool enabled(Level level, std::string_view target) {
  const Filter* f = g_filter.load(std::memory_order_acquire);
  if (f == nullptr) return level >= Level::Info && level != Level::Off;
  return f->enabled(level, target);
}

Sink set_sink(Sink sink) { return g_sink.exchange(sink); }

void write(Level level, std::string_view target, std::string_view message, Fields fields) {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // Microseconds within the current second: 12.000345 s since the epoch leaves 345, printed as
  // ".000345Z".
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char stamp[40];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(stamp + n, sizeof stamp - n, ".%06dZ", static_cast<int>(micros));

  std::string line;
  line.reserve(96 + message.size());
  line += stamp;
  line += ' ';
  line += level_name(level);
  line += ' ';
  line += target;
  line += ": ";
  append_escaped(line, message, false);
  for (const Field& f : fields) {
    line += ' ';
    line += f.key;
    line += '=';
    append_escaped(line, f.value, needs_quotes(f.value));
  }
  line += '\n';
  // The sink gets the line, newline included, in one call, and the view is valid only during that
  // call because the string is local.
  g_sink.load()(line);
}

}  // namespace logging
