// Log capture for tests: a process-wide buffer behind the logging sink.

#include "log_capture.h"

#include <mutex>

namespace testing_support {

namespace {

// Held for every touch of g_lines, so a line logged on another thread cannot land in the middle of
// a copy or a clear.
std::mutex g_mutex;
std::vector<std::string> g_lines;

void sink(std::string_view line) {
  std::lock_guard lock(g_mutex);
  g_lines.emplace_back(line);
}

}  // namespace

LogCapture::LogCapture(const char* directives) {
  // Emptied before the sink is switched, so lines left by an earlier capture do not show up in
  // this one.
  clear();
  old_ = logging::set_sink(&sink);
  // Directives that do not parse leave the filter as it was.
  if (auto f = logging::Filter::parse(directives)) logging::init(*f);
}

LogCapture::~LogCapture() {
  logging::set_sink(old_);
  logging::init(logging::Filter::info());
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(g_mutex);
  return g_lines;
}

std::string LogCapture::text() const {
  std::string out;
  for (const auto& l : lines()) out += l;
  return out;
}

std::size_t LogCapture::count(const std::string& needle) const {
  std::size_t n = 0;
  // Adds one per matching line, however often the needle occurs in it.
  for (const auto& l : lines()) n += l.find(needle) != std::string::npos;
  return n;
}

void LogCapture::clear() {
  std::lock_guard lock(g_mutex);
  g_lines.clear();
}

}  // namespace testing_support
