// The store's error: the text of the failure underneath (the engine's, the JSON reader's or
// writer's, or the operating system's message), with nothing of the store's own added.
#pragma once

#include <string>

namespace store {

struct StoreError {
  std::string message;

  const std::string& display() const { return message; }
};

}  // namespace store
