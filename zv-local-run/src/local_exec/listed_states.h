// The cloud state of each session in the latest discovery listing, which decides whether a
// session that waits for a folder is busy enough to hold a standby connection.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace local_exec {

class ListedStates {
 public:
  // A later duplicate id overwrites an earlier one.
  void replace(std::vector<std::pair<std::string, std::string>> states);
  std::optional<std::string> get(const std::string& session_id) const;

 private:
  mutable std::mutex m_;
  std::map<std::string, std::string> states_;
};

}  // namespace local_exec

namespace standby {

// "queued", "running", "waiting" or "starting", exactly.
bool is_busy(std::string_view state);

}  // namespace standby
