// The answer of a one-shot sync of one folder.
#pragma once

#include <cstdint>
#include <string>

#include "json/value.h"

namespace sync_live {

struct OnceResult {
  std::string path;  // how the folder was brought in step: "tier_a", "live" or "reconnect"
  bool up_to_date = false;
  std::uint64_t files_pushed = 0;
  std::uint64_t files_pulled = 0;
  std::uint64_t conflicts = 0;

  json::Value serialize() const;
};

}  // namespace sync_live
