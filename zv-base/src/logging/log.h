// Structured logging to standard error: level, target, message and key=value fields, filtered
// by the TANDREL_LOG directives ("info" when unset or unusable).
//
//   logging::info("tandrel::host", "device registered", {{"device_id", id}, {"attempt", 3}});
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace logging {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// One key=value field. Values are rendered when the record is built; numbers and booleans
// convert implicitly.
struct Field {
  std::string_view key;
  std::string value;

  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v) {}
  Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  Field(std::string_view k, int v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, long v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, long long v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, unsigned v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, unsigned long v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, unsigned long long v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, double v) : key(k), value(std::to_string(v)) {}
};

using Fields = std::initializer_list<Field>;

// The filter: a default level and per-target levels. A target directive applies to the target
// and to the targets below it ("tandrel" covers "tandrel::host").
class Filter {
 public:
  // Parses "level" and "target=level" directives separated by commas; nullopt when any
  // directive does not parse.
  static std::optional<Filter> parse(std::string_view directives);
  // The filter from TANDREL_LOG, or "info" when the variable is unset, not UTF-8, or bad.
  static Filter from_env();
  static Filter info();

  bool enabled(Level level, std::string_view target) const;

 private:
  Level default_ = Level::Info;
  std::vector<std::pair<std::string, Level>> targets_;  // longest prefix wins
};

// Installs the process-wide filter; before this, records at info and above pass.
void init(Filter filter);
bool enabled(Level level, std::string_view target);

// Formats and writes one whole line to standard error. Thread-safe.
void write(Level level, std::string_view target, std::string_view message, Fields fields = {});

// Where lines go: standard error unless a test replaces it. Returns the previous sink.
using Sink = void (*)(std::string_view line);
Sink set_sink(Sink sink);

inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
  if (enabled(Level::Trace, target)) write(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  if (enabled(Level::Debug, target)) write(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  if (enabled(Level::Info, target)) write(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  if (enabled(Level::Warn, target)) write(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  if (enabled(Level::Error, target)) write(Level::Error, target, message, fields);
}

}  // namespace logging
