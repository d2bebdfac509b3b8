// Collects the helper's log lines while a test runs, so that tests can check what was (and
// was not) written, e.g. that a secret never reaches the log.
#pragma once

#include <string>
#include <vector>

#include "logging/log.h"

namespace testing_support {

// Redirects the log sink for its lifetime and lowers the filter to `directives` ("debug" by
// default); both are restored afterwards. One capture at a time per process.
class LogCapture {
 public:
  explicit LogCapture(const char* directives = "debug");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  std::string text() const;  // all lines joined
  // Lines containing `needle`.
  std::size_t count(const std::string& needle) const;
  void clear();

 private:
  logging::Sink old_;
};

}  // namespace testing_support
