// Where one session's run events go: an agent adapter pushes each event (kind word and redacted
// payload) to the sink bound for the session, which stores it for upload.
#pragma once

#include <expected>
#include <string>

#include "json/value.h"

namespace local_runs {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Refused with a text ("run was reclaimed", "local store: …"); the caller logs it and goes on.
  virtual std::expected<void, std::string> push(std::string kind, json::Value payload) = 0;
  virtual std::string session_id() const = 0;
};

}  // namespace local_runs
