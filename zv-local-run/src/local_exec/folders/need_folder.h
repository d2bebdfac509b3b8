// Remembered need-folder refusals: a session whose project has no usable folder here is
// answered again from memory for a while instead of asking the server for folders each time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "local_exec/local_exec_error.h"
#include "rt/clock.h"

namespace need_folder {

struct Entry {
  local_exec::LocalExecError refusal;
  std::int64_t stored_mono_ms = 0;
  std::uint64_t generation = 0;  // the device's folders generation read before the search
};

// A need-folder refusal that did not come from a failed server lookup.
bool cacheable(const local_exec::LocalExecError& refusal);

}  // namespace need_folder

namespace local_exec {

class NeedFolderCache {
 public:
  explicit NeedFolderCache(std::chrono::milliseconds ttl = std::chrono::seconds(300),
                           std::shared_ptr<rt::Clock> clock = rt::system_clock());

  // The stored refusal while it is younger than the lifetime and was stored under the same
  // folders generation; otherwise the entry goes.
  std::optional<LocalExecError> get(const std::string& user, const std::string& session_id,
                                    const std::string& project_id, std::uint64_t generation);
  void put(const std::string& user, const std::string& session_id, const std::string& project_id,
           std::uint64_t generation, LocalExecError refusal);
  void forget_session(std::string_view session_id);
  void forget_project(std::string_view project_id);
  void clear();

 private:
  using Key = std::tuple<std::string, std::string, std::string>;

  std::mutex m_;
  std::map<Key, need_folder::Entry> map_;
  std::chrono::milliseconds ttl_;
  std::shared_ptr<rt::Clock> clock_;
};

}  // namespace local_exec
