// The session package of a handoff as the agent adapters see it: what to resume.
#pragma once

#include <optional>
#include <string>

namespace handoff {

struct SessionBundle {
  // The agent conversation to resume; must be 1 to 100 ASCII letters, digits, "-" and "_", not
  // beginning with "-".
  std::optional<std::string> resume_ref;
};

}  // namespace handoff
